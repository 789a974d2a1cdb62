#pragma once

// One stream's capture on its own thread and its own X connection: it waits for the picture of
// one display to change (DAMAGE), grabs that rectangle, converts it into a pooled '420v'
// buffer and hands the frame on, at most once a frame interval.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "backends/x11/grab_method.h"
#include "base/result.h"
#include "frames/threaded_stream.h"
#include "platform/attachments.h"
#include "platform/pixel_buffer.h"

namespace talvenor::platform::x11 {

struct CaptureSettings {
  std::uint32_t displayID = 0;
  int outputWidth = 0;  // even, 2 to 8192
  int outputHeight = 0;
  std::chrono::nanoseconds minimumFrameInterval{0};  // positive
  std::size_t queueDepth = 3;                        // pixel buffers in the pool, at least 1
  bool showsCursor = false;
  GrabMethod grabMethod = GrabMethod::automatic;
};

using frames::FrameSink;

class CaptureSession {
 public:
  // Connects to `displayName` (nullopt: libxcb's rules) and sets up the capture of the display
  // `settings.displayID`; an error when the server cannot be reached, the display is not there
  // or its pixels cannot be read.
  static base::Result<std::unique_ptr<CaptureSession>> open(
      const std::optional<std::string>& displayName, const CaptureSettings& settings);
  virtual ~CaptureSession() = default;

  // Hands `sink` a started sample, the first frame at once, then a frame whenever the picture
  // changed, until `stopRequested` is set (success; `wakeFd` becoming readable wakes the wait
  // for that) or the capture cannot go on (the error: the server went away, the display did).
  virtual base::Status run(const FrameSink& sink, int wakeFd,
                           const std::atomic<bool>& stopRequested) = 0;
};

}  // namespace talvenor::platform::x11
