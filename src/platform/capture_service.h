#pragma once

// The screen-capture service: what the tool asks of whichever backend the build links.
// Backends live in folders beside this file; no platform header appears here.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "platform/sample_buffer.h"

namespace talvenor::platform {

class SerialQueue;

// A monitor the service can capture.
struct Display {
  std::uint32_t displayID = 0;
  std::int64_t width = 0;  // pixels
  std::int64_t height = 0;
};

// A window that can be left out of a capture.
struct Window {
  std::uint32_t windowID = 0;
};

struct ShareableContent {
  std::vector<Display> displays;  // in the service's order
};

struct ShareableContentOptions {
  bool excludingDesktopWindows = false;
  bool onScreenWindowsOnly = false;
};

// What a stream captures: one display, less the listed windows.
class ContentFilter {
 public:
  ContentFilter(Display display, std::vector<Window> excludingWindows)
      : display_(display), excludedWindows_(std::move(excludingWindows)) {}
  const Display& display() const { return display_; }
  const std::vector<Window>& excludedWindows() const { return excludedWindows_; }

 private:
  Display display_;
  std::vector<Window> excludedWindows_;
};

// A rational time: value / timescale seconds.
struct MediaTime {
  std::int64_t value = 0;
  std::int32_t timescale = 0;
};

// Name of the ITU-R BT.709 colour space.
inline constexpr char colorSpaceITUR709[] = "kCGColorSpaceITUR_709";

// How a stream delivers frames. Defaults are the service's; the tool sets every value it uses.
class StreamConfiguration {
 public:
  void setWidth(std::int64_t width) { width_ = width; }
  void setHeight(std::int64_t height) { height_ = height; }
  void setMinimumFrameInterval(MediaTime interval) { minimumFrameInterval_ = interval; }
  void setQueueDepth(std::int64_t depth) { queueDepth_ = depth; }
  void setShowsCursor(bool shows) { showsCursor_ = shows; }
  void setCapturesAudio(bool captures) { capturesAudio_ = captures; }
  void setPixelFormat(std::uint32_t format) { pixelFormat_ = format; }
  void setColorSpaceName(std::string name) { colorSpaceName_ = std::move(name); }

  std::int64_t width() const { return width_; }
  std::int64_t height() const { return height_; }
  MediaTime minimumFrameInterval() const { return minimumFrameInterval_; }
  std::int64_t queueDepth() const { return queueDepth_; }
  bool showsCursor() const { return showsCursor_; }
  bool capturesAudio() const { return capturesAudio_; }
  std::uint32_t pixelFormat() const { return pixelFormat_; }
  const std::string& colorSpaceName() const { return colorSpaceName_; }

 private:
  std::int64_t width_ = 0;
  std::int64_t height_ = 0;
  MediaTime minimumFrameInterval_{0, 0};
  std::int64_t queueDepth_ = 3;
  bool showsCursor_ = true;
  bool capturesAudio_ = false;
  std::uint32_t pixelFormat_ = 0;
  std::string colorSpaceName_;
};

enum class StreamOutputType : std::int64_t { screen = 0, audio = 1, microphone = 2 };

class Stream;

// Receives a stream's samples, on the queue it was registered with.
class StreamOutput {
 public:
  virtual void streamDidOutputSampleBuffer(Stream& stream, const SampleBuffer& sampleBuffer,
                                           StreamOutputType type) = 0;

 protected:
  ~StreamOutput() = default;
};

// Told when a stream stops because of an error, on a thread of the service's choosing.
class StreamDelegate {
 public:
  virtual void streamDidStopWithError(Stream& stream, const base::Error& error) = 0;

 protected:
  ~StreamDelegate() = default;
};

// A capture stream of one display. Destroying it stops capture; once the destructor returns,
// no callback of it starts (a delivery still waiting on the sample queue is dropped there).
class Stream {
 public:
  virtual ~Stream() = default;

  // Registers `output` for samples of `type`, handed over on `sampleHandlerQueue`. The output
  // and the queue must outlive the stream.
  virtual base::Status addStreamOutput(StreamOutput& output, StreamOutputType type,
                                       SerialQueue& sampleHandlerQueue) = 0;

  // Starts capture. `completionHandler` runs once, on a thread of the service's choosing, with
  // success or the error. Samples may arrive before it runs.
  virtual void startCapture(std::function<void(base::Status)> completionHandler) = 0;
};

// Runs once, on a thread of the service's choosing. An error, when present, takes precedence.
using ShareableContentCompletion =
    std::function<void(std::optional<ShareableContent> content, std::optional<base::Error> error)>;

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  virtual void getShareableContent(ShareableContentOptions options,
                                   ShareableContentCompletion completionHandler) = 0;

  // A stream that captures what `filter` names as `configuration` says. The delegate must
  // outlive the stream. Creation itself cannot fail: problems surface at addStreamOutput or
  // startCapture.
  virtual std::unique_ptr<Stream> makeStream(const ContentFilter& filter,
                                             const StreamConfiguration& configuration,
                                             StreamDelegate& delegate) = 0;
};

// A stream that cannot capture: adding an output and starting it both fail with `reason`. For
// a service that can say why only once a stream is asked for.
std::unique_ptr<Stream> failedStream(base::Error reason);

// The service this build was linked with. It lives for the whole process.
CaptureService& defaultCaptureService();

}  // namespace talvenor::platform
