#include "process/startup.h"

#include <unistd.h>

#include <chrono>
#include <csignal>

#include "output/paced_writer.h"
#include "output/packed_frame.h"
#include "platform/no_destructor.h"
#include "process/fail.h"

namespace talvenor {
namespace {

void watchParent() {
  // Any process that adopted the tool counts as a different parent, not only process 1.
  if (getppid() != processGlobals().parentPID) endProcess(0);
}

void runCaptureStart(std::uint32_t displayID, std::int64_t fps) {
  std::shared_ptr<ScreenCapture> capture = processGlobals().capture;
  capture->start(displayID, fps, [capture](std::optional<platform::Error> error) {
    if (error) fail(std::string(startFailedPrefix) + error->localizedDescription);
  });
}

}  // namespace

ProcessGlobals& processGlobals() {
  static platform::NoDestructor<ProcessGlobals> globals;
  return *globals;
}

void runCapture(const CaptureRequest& request, platform::CaptureService& service) {
  // A closed output pipe becomes EPIPE for the writer instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  output::growStandardOutputPipe(output::packedFrameSize(request.width, request.height));
  ProcessGlobals& globals = processGlobals();
  globals.parentPID = getppid();

  platform::Queue& utility = platform::globalQueue(platform::QualityOfService::utility);
  globals.parentWatch = std::make_unique<platform::TimerSource>(utility);
  globals.parentWatch->schedule(
      platform::dispatchTimeFromNow(1.0),
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0)),
      /*leeway=*/std::chrono::nanoseconds(0));
  globals.parentWatch->setEventHandler(watchParent);
  globals.parentWatch->resume();

  globals.capture = std::make_shared<ScreenCapture>(request.width, request.height, service);
  utility.async(
      [displayID = request.displayID, fps = request.fps] { runCaptureStart(displayID, fps); });
  platform::dispatchMain();
}

}  // namespace talvenor
