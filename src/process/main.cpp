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

}  // namespace

int main(int argc, char** argv) {
  using namespace talvenor;
  // A parent that exits right after the spawn is best caught before anything else runs.
  recordParent();
  takeStandardDescriptors();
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
