#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "output/packed_frame.h"
#include "platform/capture_service.h"
#include "platform/dispatch.h"

namespace talvenor {

// How a capture ends the process. The entry point hands down its own endings (`fail` and
// `endProcess`), so this layer needs nothing from the one above it. Neither returns there; the
// capture does nothing more after one in case one does.
struct ProcessEndings {
  // The one report on standard error, then status 1: the display is gone, a frame cannot be
  // used, the stream stopped.
  void (*fail)(std::string_view message);
  // No report: status 0 when the reader went away, 1 when standard output failed.
  void (*end)(int status);
};

// The one capture object: it starts the capture stream of a display, packs the frames the
// service delivers into `latest`, and writes `latest` to standard output on every tick of its
// pacing timer. Owned through std::shared_ptr (the pacing timer refers to it weakly).
class ScreenCapture final : public platform::StreamOutput,
                            public platform::StreamDelegate,
                            public std::enable_shared_from_this<ScreenCapture> {
 public:
  // Runs once with success when capture runs, or the service's error. Not called at all when
  // the display is missing: the process ends with its own report then.
  using StartCompletion = std::function<void(base::Status)>;

  // The sizes are already checked. The service must outlive the object. Nothing is
  // captured until start.
  ScreenCapture(std::int64_t frameWidth, std::int64_t frameHeight,
                platform::CaptureService& captureService, ProcessEndings processEndings);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // Call once. Opens and starts the stream of `displayID` at `fps` (30 or 60), then arms the
  // pacing timer. The object must be held by a std::shared_ptr.
  void start(std::uint32_t displayID, std::int64_t fps, StartCompletion completion);

  // Ends the stream and waits until its backend has let go of what it holds (a portal's session
  // and its dialog); no stream opens afterwards. For a quiet ending of the process, from any
  // thread but the stream's own callbacks.
  void stop();

  // The frame handler, on the frame queue.
  void streamDidOutputSampleBuffer(platform::Stream& stream,
                                   const platform::SampleBuffer& sampleBuffer,
                                   platform::StreamOutputType type) override;
  // The stop notification: ends the process with its report.
  void streamDidStopWithError(platform::Stream& stream, const base::Error& error) override;

 private:
  void openStream(const platform::ShareableContent& content, std::uint32_t displayID,
                  std::int64_t fps, StartCompletion completion);
  void armPacingTimer(std::int64_t fps);
  void writeLatest();

  const std::int64_t width;
  const std::int64_t height;
  platform::SerialQueue queue;
  // Both only touched on `queue`, where the writer runs too: the writer is done with a frame
  // before the next sample is handled, so the frame `latest` replaces becomes `spare`, the
  // storage the sample after that is packed into.
  std::optional<output::PackedFrame> latest;
  output::PackedFrame spare;
  std::unique_ptr<platform::TimerSource> timer;
  std::mutex streamLock;  // over the stream's making and its end, which come on other threads
  bool stopped = false;
  std::unique_ptr<platform::Stream> stream;
  platform::CaptureService& service;
  const ProcessEndings endings;
};

}  // namespace talvenor
