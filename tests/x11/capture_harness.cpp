/*
 * Records what a capture stream delivers and checks its colours. The stream's callbacks copy each
 * picture's planes into a Frame, append it under mutex_ and signal changed_, while a waiting test
 * sleeps on that pair until the frames or the stop text satisfy it. startCapture connects a
 * collector and its queue to a new stream and blocks until the start is answered or times out. The
 * colour checks compare bytes with the output of bt709VideoRange and tolerate a difference of 1.
 */
#include "capture_harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <future>
#include <string_view>

#include "platform/attachments.h"

namespace talvenor::testing {
namespace {

// Looks only at the first attachment dictionary. A missing array, an empty one, or a status that
// is not a 64-bit integer gives nullopt, which keeps "no status" distinct from a status of 0.
std::optional<std::int64_t> statusOf(const platform::SampleBuffer& sample) {
  const auto* attachments = sample.sampleAttachmentsArray();
  if (!attachments || attachments->empty()) return std::nullopt;
  const auto* dictionary = attachments->front().as<platform::AttachmentValue::Dictionary>();
  if (!dictionary) return std::nullopt;
  for (const auto& entry : *dictionary) {
    const auto* key = entry.key.as<std::string>();
    if (key && *key == platform::frameInfoStatusKey) {
      if (const auto* value = entry.value.as<std::int64_t>()) return *value;
    }
  }
  return std::nullopt;
}

// Packs the rows together: row r is read at r * stride but written at r * rowBytes, so padding at
// the end of a source row is dropped. A plane without a base address leaves `into` untouched.
void copyPlane(const platform::PixelBuffer& buffer, std::size_t plane, std::size_t rowBytes,
               std::vector<std::uint8_t>& into) {
  const std::uint8_t* base = buffer.baseAddressOfPlane(plane);
  const std::size_t stride = buffer.bytesPerRowOfPlane(plane);
  const std::size_t rows = buffer.heightOfPlane(plane);
  if (!base) return;
  into.resize(rowBytes * rows);
  for (std::size_t row = 0; row < rows; ++row) {
    std::copy_n(base + row * stride, rowBytes, into.begin() + static_cast<long>(row * rowBytes));
  }
}

}  // namespace

void FrameCollector::streamDidOutputSampleBuffer(platform::Stream& /*stream*/,
                                                 const platform::SampleBuffer& sampleBuffer,
                                                 platform::StreamOutputType /*type*/) {
  std::function<void()> action;
  {
    const std::lock_guard lock(mutex_);
    action = std::move(nextSampleAction_);
    // A moved-from std::function has an unspecified value, so it is cleared explicitly to make the
    // action run once only.
    nextSampleAction_ = nullptr;
  }
  // Runs with mutex_ released, so the action may call the collector's own methods without
  // deadlocking. This sample is not in frames_ yet at that point.
  if (action) action();

  Frame frame;
  frame.status = statusOf(sampleBuffer);
  std::shared_ptr<platform::PixelBuffer> image = sampleBuffer.imageBuffer();
  if (image && image->lockBaseAddress(platform::LockFlags::readOnly) == platform::returnSuccess) {
    frame.hasImage = true;
    frame.width = image->width();
    frame.height = image->height();
    copyPlane(*image, 0, frame.width, frame.luma);
    // The chroma plane also has `width` bytes a row: half as many samples across, two bytes each.
    // For a width of 320 that is 160 pairs, or 320 bytes.
    copyPlane(*image, 1, frame.width, frame.chroma);
    image->unlockBaseAddress(platform::LockFlags::readOnly);
  }
  const std::lock_guard lock(mutex_);
  // Samples without an image are still appended to frames_, with hasImage false, so frameCount
  // counts samples and can exceed keptCount even while keeping is on.
  if (keep_ && image) kept_.push_back(std::move(image));
  frames_.push_back(std::move(frame));
  changed_.notify_all();
}

void FrameCollector::streamDidStopWithError(platform::Stream& /*stream*/,
                                            const base::Error& error) {
  const std::lock_guard lock(mutex_);
  stopDescription_ = error.localizedDescription;
  changed_.notify_all();
}

bool FrameCollector::waitUntil(const std::function<bool(const std::vector<Frame>&)>& ready,
                               std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `ready` is called with mutex_ held, so it must not call back into the collector. It is tested
  // before the first sleep, so frames that have already arrived count.
  return changed_.wait_for(lock, timeout, [&] { return ready(frames_); });
}

// frames_ only ever grows, so a frameCount taken earlier is a valid `seen`: with 2, the search
// begins at frames[2], the third frame. The match is copied under the lock because a later append
// may reallocate the vector.
std::optional<Frame> FrameCollector::waitForFrame(std::size_t seen,
                                                  const std::function<bool(const Frame&)>& accept,
                                                  std::chrono::milliseconds timeout) {
  std::optional<Frame> found;
  waitUntil(
      [&](const std::vector<Frame>& frames) {
        for (std::size_t i = seen; i < frames.size(); ++i) {
          if (accept(frames[i])) {
            found = frames[i];
            return true;
          }
        }
        return false;
      },
      timeout);
  return found;
}

std::vector<Frame> FrameCollector::frames() {
  const std::lock_guard lock(mutex_);
  return frames_;
}

std::size_t FrameCollector::frameCount() {
  const std::lock_guard lock(mutex_);
  return frames_.size();
}

// The stop text is never cleared, so a stop that came before the call is returned at once, as it
// is on every later call.
std::optional<std::string> FrameCollector::waitForStop(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return stopDescription_.has_value(); });
  return stopDescription_;
}

void FrameCollector::keepBuffers(bool keep) {
  const std::lock_guard lock(mutex_);
  keep_ = keep;
}

std::size_t FrameCollector::keptCount() {
  const std::lock_guard lock(mutex_);
  return kept_.size();
}

// Hands the references to the caller and leaves kept_ empty, so keptCount starts again from 0.
// Whether further buffers are kept still depends on keep_.
std::vector<std::shared_ptr<platform::PixelBuffer>> FrameCollector::takeKeptBuffers() {
  const std::lock_guard lock(mutex_);
  return std::move(kept_);
}

// Holds one action at a time: a second call before the next sample replaces the first.
void FrameCollector::onNextSample(std::function<void()> action) {
  const std::lock_guard lock(mutex_);
  nextSampleAction_ = std::move(action);
}

platform::StreamConfiguration toolConfiguration(std::int64_t width, std::int64_t height,
                                                std::int32_t fps) {
  platform::StreamConfiguration configuration;
  configuration.setWidth(width);
  configuration.setHeight(height);
  // The interval is value / timescale seconds, so an fps of 30 gives 1/30 s.
  configuration.setMinimumFrameInterval({.value = 1, .timescale = fps});
  configuration.setQueueDepth(3);
  configuration.setShowsCursor(false);
  configuration.setCapturesAudio(false);
  configuration.setPixelFormat(platform::pixelFormat420v);
  configuration.setColorSpaceName(platform::colorSpaceITUR709);
  return configuration;
}

// The result is never null; callers must check startError before relying on the stream.
std::unique_ptr<RunningCapture> startCapture(platform::CaptureService& service,
                                             std::uint32_t displayID,
                                             const platform::StreamConfiguration& configuration) {
  // On the heap, so the collector and queue given to the stream keep their addresses when the
  // result is returned. RunningCapture declares the stream last, so it is destroyed before both.
  auto capture = std::make_unique<RunningCapture>();
  const platform::ContentFilter filter({.displayID = displayID}, {});
  capture->stream = service.makeStream(filter, configuration, capture->collector);
  base::Status added = capture->stream->addStreamOutput(
      capture->collector, platform::StreamOutputType::screen, capture->queue);
  if (!added.ok()) {
    capture->startError = std::move(added).error();
    return capture;
  }
  // Shared with the completion handler, so a handler that runs after the timeout below still has a
  // live promise to set.
  auto started = std::make_shared<std::promise<base::Status>>();
  auto result = started->get_future();
  capture->stream->startCapture(
      [started](base::Status status) { started->set_value(std::move(status)); });
  if (result.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    capture->startError = base::Error{"the start did not complete"};
    return capture;
  }
  if (base::Status status = result.get(); !status.ok()) {
    capture->startError = std::move(status).error();
  }
  return capture;
}

std::vector<platform::Display> displaysOf(platform::CaptureService& service) {
  std::vector<platform::Display> displays;
  // The handler writes to a local by reference and the result is returned straight afterwards, so
  // this relies on the handler running before the call returns.
  service.getShareableContent(
      {}, [&](std::optional<platform::ShareableContent> content, std::optional<base::Error> error) {
        EXPECT_FALSE(error) << error->localizedDescription;
        if (content) displays = content->displays;
      });
  return displays;
}

::testing::AssertionResult packedFrameIs(std::string_view frame, int width, int height,
                                         Rgb colour) {
  const std::size_t lumaBytes = static_cast<std::size_t>(width) * height;
  // One luma byte per pixel plus half as many chroma bytes: 320x240 needs 76800 + 38400 = 115200.
  if (frame.size() != lumaBytes * 3 / 2) {
    return ::testing::AssertionFailure() << "a frame of " << frame.size() << " bytes";
  }
  const Ycbcr expected = bt709VideoRange(colour);
  for (std::size_t i = 0; i < frame.size(); ++i) {
    const int want = i < lumaBytes              ? expected.y
                     : (i - lumaBytes) % 2 == 0 ? expected.cb
                                                : expected.cr;
    // char may be signed; without the cast a byte of 200 could read as -56.
    const int got = static_cast<std::uint8_t>(frame[i]);
    if (std::abs(got - want) > 1) {
      return ::testing::AssertionFailure() << (i < lumaBytes ? "luma" : "chroma") << " byte " << i
                                           << " is " << got << ", not within 1 of " << want;
    }
  }
  return ::testing::AssertionSuccess();
}

// The divisors are 2 * (1 - 0.0722) and 2 * (1 - 0.2126), which scale the colour differences to
// -0.5..0.5 and so chroma to 16..240. Pure red has luma 0.2126 and gives y 63, cb 102, cr 240.
Ycbcr bt709VideoRange(Rgb colour) {
  const double r = colour.r / 255.0;
  const double g = colour.g / 255.0;
  const double b = colour.b / 255.0;
  const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
  return {
      .y = static_cast<int>(std::lround(16 + 219 * luma)),
      .cb = static_cast<int>(std::lround(128 + 224 * (b - luma) / 1.8556)),
      .cr = static_cast<int>(std::lround(128 + 224 * (r - luma) / 1.5748)),
  };
}

bool uniformly(const Frame& frame, Ycbcr expected) {
  // Without this check an empty plane would pass, since its loop would compare nothing.
  if (!frame.hasImage || frame.luma.empty() || frame.chroma.empty()) return false;
  for (std::uint8_t y : frame.luma) {
    if (std::abs(y - expected.y) > 1) return false;
  }
  for (std::size_t i = 0; i < frame.chroma.size(); i += 2) {
    if (std::abs(frame.chroma[i] - expected.cb) > 1) return false;
    if (std::abs(frame.chroma[i + 1] - expected.cr) > 1) return false;
  }
  return true;
}

}  // namespace talvenor::testing
