#include <fcntl.h>

#include <cerrno>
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

// A standard descriptor the parent left closed would go to the next descriptor the tool opens
// (an X connection, an eventfd), and frames or messages would follow it there. Each closed one
// is held on /dev/null for reading only, so writes to it still fail (EBADF). Going up from 0,
// open() gives each the number it fills.
void holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvenor;
  holdClosedStandardDescriptors();
  ProcessGlobals& globals = processGlobals();
  globals.arguments.assign(argv, argv + argc);
  std::visit(Overloaded{
                 [](VersionRequest) {
                   std::fwrite(versionLine.data(), 1, versionLine.size(), stdout);
                   endProcess(0);  // the exit flushes standard output
                 },
                 [](InvalidArguments) { fail(invalidArgumentsMessage); },
                 [](const CaptureRequest& request) {
                   runCapture(request, platform::defaultCaptureService());
                 },
             },
             checkArguments(globals.arguments));
}
