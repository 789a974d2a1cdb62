#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "capture/screen_capture.h"
#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "process/command_line.h"

namespace talvenor {

// Process-wide state, each written once on the main thread and never destroyed: an `exit` on
// one thread must not take apart what the frame queue or the watchdog still use.
struct ProcessGlobals {
  std::vector<std::string> arguments;
  pid_t parentPID = 0;
  bool parentGoneAtSpawn = false;  // already adopted when `main` began
  std::unique_ptr<platform::TimerSource> parentWatch;
  std::shared_ptr<ScreenCapture> capture;
};

ProcessGlobals& processGlobals();

// The first thing `main` does: records the parent, and whether it had already gone when the
// process began (then a capture ends at once with status 0; a version request or an invalid
// command line ends as it always does).
void recordParent();

inline constexpr std::string_view startFailedPrefix =
    "Allow Talvenor screen recording in System Settings, then retry. ";

// Brings the tool up for `request` on `service` and parks the main thread for good. The process
// ends only through one of its endings.
[[noreturn]] void runCapture(const CaptureRequest& request, platform::CaptureService& service);

}  // namespace talvenor
