// A capture service that makes its own frames, linked into a test build of the tool so the
// whole process can be exercised without a display server. The scenario comes from the
// environment (test builds only; the real tool reads none):
//   TALVENOR_SYNTHETIC=stream | one-frame | no-displays | query-error | start-error |
//                      stop-after | status | start-waits
//   TALVENOR_SYNTHETIC_DESCRIPTION=<error description>, TALVENOR_SYNTHETIC_STATUS=<n>
//   TALVENOR_SYNTHETIC_RELEASED=<file>: start-waits adds the line "waiting" there when its
//   start begins and "released" when its stream is destroyed, as a backend lets go of what it
//   holds (a dialog on the screen)
// start-waits: the start never completes, as one that waits for a person in a dialog.
// Displays 7 and 9 exist. Frame k has luma (x + 2y + k) mod 256 and chroma (3x + y + 5k) mod 256
// at column x, row y of its plane; rows are padded to 64 bytes with 0xEE.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/no_destructor.h"
#include "fake/fake_pixel_buffer.h"
#include "platform/capture_service.h"
#include "platform/dispatch.h"

namespace talvenor::platform {

using base::Error;
using base::NoDestructor;
using base::okStatus;
using base::Status;
namespace {

std::string environment(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value ? value : fallback;
}

std::string scenario() { return environment("TALVENOR_SYNTHETIC", "stream"); }
Error scenarioError() { return Error{environment("TALVENOR_SYNTHETIC_DESCRIPTION", "")}; }

std::shared_ptr<testing::FakePixelBuffer> syntheticFrame(std::size_t width, std::size_t height,
                                                         std::size_t k) {
  const std::size_t stride = (width + 63) / 64 * 64;
  auto buffer = std::make_shared<testing::FakePixelBuffer>();
  buffer->width_ = width;
  buffer->height_ = height;
  testing::FakePlane luma{std::vector<std::uint8_t>(stride * height, 0xEE), stride, height, true};
  testing::FakePlane chroma{std::vector<std::uint8_t>(stride * height / 2, 0xEE), stride,
                            height / 2, true};
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      luma.bytes[y * stride + x] = static_cast<std::uint8_t>(x + 2 * y + k);
    }
  }
  for (std::size_t y = 0; y < height / 2; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      chroma.bytes[y * stride + x] = static_cast<std::uint8_t>(3 * x + y + 5 * k);
    }
  }
  buffer->planes = {std::move(luma), std::move(chroma)};
  return buffer;
}

class SyntheticStream final : public Stream {
 public:
  SyntheticStream(StreamConfiguration configuration, StreamDelegate& delegate)
      : configuration_(std::move(configuration)), delegate_(delegate) {}

  ~SyntheticStream() override {
    if (scenario() == "start-waits") {
      std::ofstream(environment("TALVENOR_SYNTHETIC_RELEASED", "/dev/null"), std::ios::app)
          << "released\n";
    }
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  Status addStreamOutput(StreamOutput& output, StreamOutputType /*type*/,
                         SerialQueue& queue) override {
    output_ = &output;
    queue_ = &queue;
    return okStatus();
  }

  void startCapture(std::function<void(Status)> completion) override {
    if (scenario() == "start-error") return completion(scenarioError());
    if (scenario() == "start-waits") {
      std::ofstream(environment("TALVENOR_SYNTHETIC_RELEASED", "/dev/null"), std::ios::app)
          << "waiting\n";
      return;
    }
    thread_ = std::thread([this] { run(); });
    completion(okStatus());
  }

 private:
  void deliver(FrameStatus status, std::shared_ptr<PixelBuffer> image) {
    auto sample =
        std::make_shared<BasicSampleBuffer>(true, frameStatusAttachments(status), std::move(image));
    queue_->async([this, sample] {
      output_->streamDidOutputSampleBuffer(*this, *sample, StreamOutputType::screen);
    });
  }

  void run() {
    const std::string mode = scenario();
    const auto width = static_cast<std::size_t>(configuration_.width());
    const auto height = static_cast<std::size_t>(configuration_.height());
    const MediaTime interval = configuration_.minimumFrameInterval();
    const auto period =
        std::chrono::nanoseconds(1'000'000'000LL * interval.value / interval.timescale);
    deliver(FrameStatus::started, nullptr);
    auto next = std::chrono::steady_clock::now();
    for (std::size_t k = 0;; ++k) {
      if (mode == "stop-after" && k == 3) {
        delegate_.streamDidStopWithError(*this, scenarioError());
      } else if (mode == "status" && k == 2) {
        const auto status = std::atoll(environment("TALVENOR_SYNTHETIC_STATUS", "0").c_str());
        deliver(static_cast<FrameStatus>(status), syntheticFrame(width, height, k));
      } else if (mode == "one-frame" && k > 0) {
        deliver(FrameStatus::idle, nullptr);
      } else {
        deliver(FrameStatus::complete, syntheticFrame(width, height, k));
      }
      next += period;
      std::unique_lock lock(mutex_);
      if (wake_.wait_until(lock, next, [this] { return stopping_; })) return;
    }
  }

  StreamConfiguration configuration_;
  StreamDelegate& delegate_;
  StreamOutput* output_ = nullptr;
  SerialQueue* queue_ = nullptr;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

class SyntheticService final : public CaptureService {
 public:
  void getShareableContent(ShareableContentOptions /*options*/,
                           ShareableContentCompletion completion) override {
    const std::string mode = scenario();
    if (mode == "query-error") return completion(std::nullopt, scenarioError());
    if (mode == "no-displays") return completion(ShareableContent{}, std::nullopt);
    completion(ShareableContent{{{7, 1920, 1080}, {9, 640, 480}}}, std::nullopt);
  }

  std::unique_ptr<Stream> makeStream(const ContentFilter& /*filter*/,
                                     const StreamConfiguration& configuration,
                                     StreamDelegate& delegate) override {
    return std::make_unique<SyntheticStream>(configuration, delegate);
  }
};

}  // namespace

CaptureService& defaultCaptureService() {
  static NoDestructor<SyntheticService> service;
  return *service;
}

}  // namespace talvenor::platform
