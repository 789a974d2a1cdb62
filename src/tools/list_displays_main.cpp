// talvenor-list-displays: one line per display the chosen capture service offers,
// "<displayID> <width>x<height>+<x>+<y> <output name>", then " primary" for the primary output.

#include <cstdio>
#include <string>

#include "backends/default_service.h"
#include "process/fail.h"

namespace {

void printLine(std::FILE* stream, const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stream);
}

}  // namespace

int main(int argc, char** /*argv*/) {
  // Before libxcb runs: it writes a refusing server's reason to descriptor 2 itself.
  talvenor::takeStandardDescriptors();
  if (argc != 1) talvenor::fail("talvenor-list-displays takes no options.");
  const auto listed = talvenor::platform::listDefaultDisplays();
  if (!listed.ok()) talvenor::fail(listed.error().localizedDescription);
  std::string out;
  for (const auto& display : *listed) {
    out += std::to_string(display.displayID) + " " + std::to_string(display.width) + "x" +
           std::to_string(display.height) + "+" + std::to_string(display.x) + "+" +
           std::to_string(display.y) + " " + display.name + (display.primary ? " primary" : "") +
           "\n";
  }
  printLine(stdout, out);
  return 0;
}
