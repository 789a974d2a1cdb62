#pragma once

// A capture stream whose capture runs on a thread of its own: what every backend's stream needs
// around its own capture loop. The configuration's checks, the output registration, the
// completions and the stop notification on the stream's serial queue, samples on the output's
// queue, and the destructor's promise that no callback runs once it returns.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "base/result.h"
#include "platform/attachments.h"
#include "platform/capture_service.h"
#include "platform/pixel_buffer.h"

namespace talvenor::platform::frames {

// What a configuration asks of a capture, checked.
struct StreamSettings {
  std::uint32_t displayID = 0;
  int outputWidth = 0;  // even, 2 to 8192
  int outputHeight = 0;
  std::chrono::nanoseconds minimumFrameInterval{0};  // positive
  std::size_t queueDepth = 3;                        // pixel buffers in the pool, 1 to 8
  bool showsCursor = false;
};

// The settings of `filter` and `configuration`, or the first value a backend cannot honour, in
// a description that names `serviceName` (e.g. "X11").
base::Result<StreamSettings> streamSettingsFor(const std::string& serviceName,
                                               const ContentFilter& filter,
                                               const StreamConfiguration& configuration);

// Takes each sample: its status and, for a complete frame, the picture.
using FrameSink = std::function<void(FrameStatus status, std::shared_ptr<PixelBuffer> image)>;

// What the capture thread hands its backend's work. Valid while that work runs.
class CaptureThread {
 public:
  virtual ~CaptureThread() = default;
  // Tells the start's completion: call once, before the first sample. An error ends the start.
  virtual void started(base::Status status) = 0;
  virtual const FrameSink& sink() const = 0;
  // Set when the stream is being destroyed; wakeFd() becomes readable then, and stopToken() is
  // stopped, so any wait can end.
  virtual const std::atomic<bool>& stopRequested() const = 0;
  virtual int wakeFd() const = 0;
  virtual std::stop_token stopToken() const = 0;
};

// A backend's capture, run on the stream's thread from startCapture on: it opens the capture
// and calls started(), then runs it until stopRequested() (an ok Status) or until it cannot go
// on (the error, given to the delegate as the stop). Once started() has had an error, what it
// returns is not told.
using CaptureWork =
    std::function<base::Status(const StreamSettings& settings, CaptureThread& thread)>;

struct ThreadedStreamNames {
  std::string service;     // in descriptions, e.g. "X11"
  std::string thread;      // the capture thread's name, at most 15 bytes
  std::string queueLabel;  // of the stream's callback queue
};

// `delegate` must outlive the stream.
std::unique_ptr<Stream> makeThreadedStream(ThreadedStreamNames names, const ContentFilter& filter,
                                           const StreamConfiguration& configuration,
                                           StreamDelegate& delegate, CaptureWork work);

}  // namespace talvenor::platform::frames
