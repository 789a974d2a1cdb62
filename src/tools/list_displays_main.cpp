// talvenor-list-displays: the displays the chosen capture service offers, in the plain format or
// as JSON (display_listing.h), or its usage or version line.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "backends/default_service.h"
#include "process/fail.h"
#include "tools/display_listing.h"

namespace {

template <class... Handlers>
struct Overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
Overloaded(Handlers...) -> Overloaded<Handlers...>;

// Writes `text` whole to standard output (short writes go on, EINTR repeats) and ends with
// status 0. A write that fails (a full disk, a closed or read-only descriptor, a reader gone
// while SIGPIPE is ignored) is the one failure line and status 1: a listing cut short must not
// pass for a whole one.
[[noreturn]] void printAndEnd(std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) {
      const std::string reason = written < 0 ? std::strerror(errno) : "nothing was written";
      talvenor::fail("talvenor-list-displays could not write to standard output (" + reason + ").");
    }
    text.remove_prefix(static_cast<std::size_t>(written));
  }
  talvenor::endProcess(0);
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): only an allocation can throw, and then it must abort
int main(int argc, char** argv) {
  using namespace talvenor;
  // Before libxcb runs: it writes a refusing server's reason to descriptor 2 itself. A closed
  // standard output is then held on /dev/null for reading, so writing to it fails as it should.
  takeStandardDescriptors();
  const std::vector<std::string> arguments(argv, argv + argc);
  std::visit(Overloaded{
                 [](tools::InvalidListerArguments) { fail(tools::invalidListerArgumentsMessage); },
                 [](tools::ListerHelpRequest) { printAndEnd(tools::listerUsage); },
                 [](tools::ListerVersionRequest) { printAndEnd(tools::listerVersionLine); },
                 [](tools::ListRequest request) {
                   const auto listed = platform::listDefaultDisplays();
                   if (!listed.ok()) fail(listed.error().localizedDescription);
                   printAndEnd(request.format == tools::ListFormat::json
                                   ? tools::jsonListing(*listed)
                                   : tools::plainListing(*listed));
                 },
             },
             tools::checkListerArguments(arguments));
}
