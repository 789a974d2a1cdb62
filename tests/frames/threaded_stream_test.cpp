// The threaded stream's hand-over to a sample handler that is held up, as the tool's is while
// its writer waits on a full pipe: frames waiting for it never take the pool's last buffer, so
// the capture goes on, and the handler gets the newest frames when it goes on, with every status
// in its place.

#include "frames/threaded_stream.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frames/pixel_buffer_pool.h"
#include "platform/dispatch.h"
#include "platform/sample_buffer.h"

namespace talvenor::platform::frames {

using base::Error;
using base::okStatus;
using base::Result;
using base::Status;
namespace {

using namespace std::chrono_literals;

constexpr std::size_t poolCapacity = 3;

std::optional<FrameStatus> statusOf(const SampleBuffer& sample) {
  const AttachmentValue::Array* attachments = sample.sampleAttachmentsArray();
  if (!attachments || attachments->empty()) return std::nullopt;
  const auto* dictionary = attachments->front().as<AttachmentValue::Dictionary>();
  if (!dictionary) return std::nullopt;
  for (const AttachmentEntry& entry : *dictionary) {
    const auto* key = entry.key.as<std::string>();
    const auto* value = entry.value.as<std::int64_t>();
    if (key && value && *key == frameInfoStatusKey) return static_cast<FrameStatus>(*value);
  }
  return std::nullopt;
}

// A sample as the handler got it, or as the capture sent it: a status, and for a complete frame
// which of the capture's frames it is (counted from 0).
struct Sample {
  FrameStatus status;
  int frame = -1;
  friend bool operator==(const Sample&, const Sample&) = default;
};

void PrintTo(const Sample& sample, std::ostream* out) {
  *out << "status " << static_cast<int>(sample.status);
  if (sample.frame >= 0) *out << " frame " << sample.frame;
}

class Recorder final : public StreamOutput, public StreamDelegate {
 public:
  void streamDidOutputSampleBuffer(Stream&, const SampleBuffer& sample, StreamOutputType) override {
    const std::lock_guard lock(mutex_);
    const auto found = frames_.find(sample.imageBuffer().get());
    got_.push_back({statusOf(sample).value_or(FrameStatus::stopped),
                    found == frames_.end() ? -1 : found->second});
  }
  void streamDidStopWithError(Stream&, const Error& error) override {
    ADD_FAILURE() << "stopped: " << error.localizedDescription;
  }
  // Which of the capture's frames a buffer holds; the capture calls it before it sends one.
  void frameIs(const PixelBuffer* buffer, int frame) {
    const std::lock_guard lock(mutex_);
    frames_[buffer] = frame;
  }
  std::vector<Sample> got() const {
    const std::lock_guard lock(mutex_);
    return got_;
  }

 private:
  mutable std::mutex mutex_;
  std::map<const PixelBuffer*, int> frames_;
  std::vector<Sample> got_;
};

struct Case {
  const char* name;
  std::vector<FrameStatus> sent;  // while the handler is held up
  std::vector<Sample> handedOver;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class HeldUpHandler : public ::testing::TestWithParam<Case> {};

TEST_P(HeldUpHandler, GetsTheNewestFramesWithEveryStatusInItsPlace) {
  SerialQueue handler("test.held-up-handler");
  std::promise<void> goOn;
  handler.async([held = goOn.get_future().share()] { held.wait(); });

  Recorder recorder;
  std::promise<std::vector<bool>> sent;  // whether the pool had a buffer for each frame
  auto sentFuture = sent.get_future();
  StreamConfiguration configuration;
  configuration.setWidth(4);
  configuration.setHeight(2);
  configuration.setQueueDepth(static_cast<std::int64_t>(poolCapacity));
  configuration.setPixelFormat(pixelFormat420v);
  configuration.setColorSpaceName(colorSpaceITUR709);
  auto stream = makeThreadedStream(
      {.service = "Test", .thread = "test-capture", .queueLabel = "test.stream-callbacks"},
      ContentFilter(Display{.displayID = 1, .width = 4, .height = 2}, {}), configuration, recorder,
      [&](const StreamSettings& settings, CaptureThread& thread) {
        PixelBufferPool pool(4, 2, settings.queueDepth);
        thread.started(okStatus());
        std::vector<bool> hadBuffer;
        int frame = 0;
        for (const FrameStatus status : GetParam().sent) {
          if (status != FrameStatus::complete) {
            thread.sink()(status, nullptr);
            continue;
          }
          std::shared_ptr<Nv12PixelBuffer> buffer = pool.acquire();
          hadBuffer.push_back(buffer != nullptr);
          if (!buffer) continue;
          recorder.frameIs(buffer.get(), frame++);
          thread.sink()(status, std::move(buffer));
        }
        sent.set_value(hadBuffer);
        // The pool lives on in the buffers still on their way.
        while (!thread.stopRequested().load()) std::this_thread::sleep_for(1ms);
        return okStatus();
      });
  ASSERT_TRUE(stream->addStreamOutput(recorder, StreamOutputType::screen, handler).ok());
  stream->startCapture([](const Status& result) { EXPECT_TRUE(result.ok()); });

  ASSERT_EQ(sentFuture.wait_for(10s), std::future_status::ready);
  for (const bool had : sentFuture.get()) EXPECT_TRUE(had) << "a buffer held by a waiting frame";
  goOn.set_value();
  std::promise<void> drained;
  handler.async([&drained] { drained.set_value(); });
  ASSERT_EQ(drained.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(recorder.got(), GetParam().handedOver);
}

constexpr FrameStatus complete = FrameStatus::complete;
// The one other status the backends send.
constexpr FrameStatus started = FrameStatus::started;

INSTANTIATE_TEST_SUITE_P(
    Cases, HeldUpHandler,
    ::testing::Values(Case{"FramesOnly",
                           {complete, complete, complete, complete, complete, complete},
                           {{complete, 4}, {complete, 5}}},
                      Case{"AStatusBetweenFrames",
                           {complete, complete, started, complete},
                           {{complete, 1}, {started}, {complete, 2}}},
                      Case{"AStatusAfterTheFrames",
                           {complete, complete, complete, started},
                           {{complete, 1}, {complete, 2}, {started}}},
                      Case{"StatusesOnly", {started, started}, {{started}, {started}}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

// A pixel format other than '420v' is refused with its code: as four characters where they are
// printable, and always as all eight hexadecimal digits.
TEST(StreamSettings, AnotherPixelFormatIsNamedByItsCodeAndAllItsDigits) {
  const struct {
    const char* description;
    std::uint32_t format;
    const char* named;
  } cases[] = {
      {"printable characters", 0x42475241, "'BGRA' (0x42475241)"},
      {"a code with a byte that does not print", 0x00000001, "0x00000001"},
      {"full range NV12", 0x34323066, "'420f' (0x34323066)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    StreamConfiguration configuration;
    configuration.setWidth(4);
    configuration.setHeight(2);
    configuration.setPixelFormat(c.format);
    configuration.setColorSpaceName(colorSpaceITUR709);
    const Result<StreamSettings> settings = streamSettingsFor(
        "Test", ContentFilter(Display{.displayID = 1, .width = 4, .height = 2}, {}), configuration);
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().localizedDescription,
              std::string("The Test capture service delivers only pixel format '420v', not ") +
                  c.named + ".");
  }
}

}  // namespace
}  // namespace talvenor::platform::frames
