#include <cstdio>
#include <string>
#include <variant>

#include "platform/capture_service.h"
#include "process/command_line.h"
#include "process/fail.h"
#include "process/startup.h"

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
// Clang 14 deduces aggregates only with a guide.
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// The exit would flush the line too, but could not report a failed write.
[[noreturn]] void writeVersionLine() {
  using talvenor::versionLine;
  const bool written =
      std::fwrite(versionLine.data(), 1, versionLine.size(), stdout) == versionLine.size();
  const bool closed = std::fclose(stdout) == 0;
  talvenor::endProcess(written && closed ? 0 : 1);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only an allocation can throw, and then it must abort
int main(int argc, char** argv) {
  using namespace talvenor;
  // A parent that exits right after the spawn is best caught before anything else runs.
  recordParent();
  takeStandardDescriptors();
  ProcessGlobals& globals = processGlobals();
  globals.arguments.assign(argv, argv + argc);
  std::visit(Overloaded{
                 [](VersionRequest) { writeVersionLine(); },
                 [](InvalidArguments) { fail(invalidArgumentsMessage); },
                 [](const CaptureRequest& request) {
                   runCapture(request, platform::defaultCaptureService());
                 },
             },
             checkArguments(globals.arguments));
}
