#pragma once

// Drives an X11 capture stream the way the tool does and keeps what it delivers.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"
#include "x_client.h"

namespace talvenor::testing {

// One delivered sample, with its planes copied out (rows of `width` bytes, no padding).
struct Frame {
  std::optional<std::int64_t> status;  // nullopt: no status in the attachments
  bool hasImage = false;
  std::size_t width = 0;
  std::size_t height = 0;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;  // Cb, Cr pairs

  std::uint8_t y(std::size_t x, std::size_t row) const { return luma[row * width + x]; }
  std::uint8_t cb(std::size_t x, std::size_t row) const {
    return chroma[(row / 2) * width + (x / 2) * 2];
  }
  std::uint8_t cr(std::size_t x, std::size_t row) const {
    return chroma[(row / 2) * width + (x / 2) * 2 + 1];
  }
};

class FrameCollector final : public platform::StreamOutput, public platform::StreamDelegate {
 public:
  void streamDidOutputSampleBuffer(platform::Stream& stream,
                                   const platform::SampleBuffer& sampleBuffer,
                                   platform::StreamOutputType type) override;
  void streamDidStopWithError(platform::Stream& stream, const base::Error& error) override;

  // Waits until `ready` holds for the frames so far; false at the deadline.
  bool waitUntil(const std::function<bool(const std::vector<Frame>&)>& ready,
                 std::chrono::milliseconds timeout);
  // Waits for a frame after the first `seen` that passes `accept`; the frame, or nullopt.
  std::optional<Frame> waitForFrame(std::size_t seen,
                                    const std::function<bool(const Frame&)>& accept,
                                    std::chrono::milliseconds timeout);
  std::vector<Frame> frames();
  std::size_t frameCount();
  // Waits for the stop notification; its description, or nullopt at the deadline.
  std::optional<std::string> waitForStop(std::chrono::milliseconds timeout);

  // While set, the collector keeps every pixel buffer it is handed.
  void keepBuffers(bool keep);
  std::vector<std::shared_ptr<platform::PixelBuffer>> takeKeptBuffers();
  std::size_t keptCount();

  // Runs inside the next sample callback, on the sample queue.
  void onNextSample(std::function<void()> action);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::optional<std::string> stopDescription_;
  bool keep_ = false;
  std::vector<std::shared_ptr<platform::PixelBuffer>> kept_;
  std::function<void()> nextSampleAction_;
};

// The configuration the tool asks for, at 30 frames a second unless told otherwise.
platform::StreamConfiguration toolConfiguration(std::int64_t width, std::int64_t height,
                                                std::int32_t fps = 30);

// A stream of `displayID`, started; its start error in `startError` when it fails.
struct RunningCapture {
  platform::SerialQueue queue{"com.talvenor.tests.x11-frames"};
  FrameCollector collector;
  std::unique_ptr<platform::Stream> stream;
  std::optional<base::Error> startError;
};
std::unique_ptr<RunningCapture> startCapture(platform::CaptureService& service,
                                             std::uint32_t displayID,
                                             const platform::StreamConfiguration& configuration);

// The displays the service offers; fails the test when the query fails.
std::vector<platform::Display> displaysOf(platform::CaptureService& service);

// BT.709 video-range values of a colour, from the formula, rounded to nearest.
struct Ycbcr {
  int y = 0;
  int cb = 0;
  int cr = 0;
};
Ycbcr bt709VideoRange(Rgb colour);

// True when every sample of the frame (luma and chroma) is within 1 of `expected`.
bool uniformly(const Frame& frame, Ycbcr expected);

// Whether `frame`, one packed '420v' frame of width x height as the tool writes it, holds
// `colour` everywhere, each sample within 1 of the formula; the failure names the first byte off.
::testing::AssertionResult packedFrameIs(std::string_view frame, int width, int height, Rgb colour);

}  // namespace talvenor::testing
