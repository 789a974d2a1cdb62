/*
 * Runs ScreenCapture against a fake capture service, with standard output led into a pipe. The
 * tests start a capture, deliver samples to the fake's stream, drain it, and compare the bytes
 * that reach the pipe with the frames they expect. Frames are told apart by their fill bytes, so
 * the output reads as a string of letters in which order, repeats and mixtures show. Endings of
 * the process are tested in death tests, whose child exits with 3 where the capture failed to end
 * it. A capture has to be gone before its pipe is, so the pipe is declared first.
 */
#include "capture/screen_capture.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "fake/fake_capture_service.h"
#include "fake/fake_pixel_buffer.h"
#include "process/fail.h"
#include "support/stdout_pipe.h"
#include "support/tool_contract.h"

namespace talvenor {
namespace {

using namespace std::chrono_literals;
using base::Error;
using platform::BasicSampleBuffer;
using platform::FrameStatus;
using testing::FakeCaptureService;
using testing::FakePixelBuffer;
using testing::FakePlane;
using testing::StdoutPipe;
namespace contract = testing::contract;

// Small enough to reckon by hand: a packed frame is 8 luma bytes and 4 chroma bytes, 12 in all.
constexpr std::int64_t width = 4;
constexpr std::int64_t height = 2;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);
// The tool's own endings, as its entry point hands them down.
constexpr ProcessEndings processEndings{fail, endProcess};

// Records how start ended, if it did.
struct StartRecord {
  // Tells a start that never answered from one that succeeded, since both leave `error` empty.
  bool called = false;
  std::optional<Error> error;
  // The callback keeps a pointer to this record, so the record must stay in place until the
  // callback has run.
  ScreenCapture::StartCompletion completion() {
    return [this](base::Status status) {
      called = true;
      if (!status.ok()) error = std::move(status).error();
    };
  }
};

// `image` may be null, as it is for a sample that only announces a status.
std::shared_ptr<BasicSampleBuffer> sample(FrameStatus status,
                                          std::shared_ptr<platform::PixelBuffer> image) {
  return std::make_shared<BasicSampleBuffer>(true, platform::frameStatusAttachments(status),
                                             std::move(image));
}

// A 4x2 frame whose luma bytes are all `luma` and chroma bytes all `chroma`, in padded planes.
std::shared_ptr<FakePixelBuffer> twoToneImage(std::uint8_t luma, std::uint8_t chroma) {
  auto image = FakePixelBuffer::nv12(width, height, 64, 64);
  const std::uint8_t values[] = {luma, chroma};
  for (std::size_t p = 0; p < 2; ++p) {
    FakePlane& plane = image->planes[p];
    for (std::size_t row = 0; row < plane.height; ++row) {
      // Rows start bytesPerRow apart, but only their first 4 bytes are filled. The same count
      // serves both planes: an NV12 chroma row holds interleaved pairs at half the horizontal
      // resolution, so it is as many bytes wide as a luma row.
      std::fill_n(plane.bytes.begin() + static_cast<std::ptrdiff_t>(row * plane.bytesPerRow), width,
                  values[p]);
    }
  }
  return image;
}

// A 4x2 frame whose every byte is `value`.
std::shared_ptr<FakePixelBuffer> solidImage(std::uint8_t value) {
  return twoToneImage(value, value);
}

// The packed frame of twoToneImage(luma, chroma).
std::string twoToneFrame(std::uint8_t luma, std::uint8_t chroma) {
  // Luma rows and then chroma rows with no padding between them: twoToneFrame(0x11, 0x12) is eight
  // bytes of 0x11 and four of 0x12.
  return std::string(width * height, static_cast<char>(luma)) +
         std::string(width * height / 2, static_cast<char>(chroma));
}

// Waits until the last whole frame written is `frame`.
bool waitForFrame(StdoutPipe& out, const std::string& frame, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The first target lies one frame beyond what was there at the call, so the frame compared was
  // finished after it. With 24 bytes present, the wait is for 36.
  for (std::size_t want = out.bytes().size() + frameBytes;
       std::chrono::steady_clock::now() < deadline; want += frameBytes) {
    if (!out.waitForBytes(want, 100ms)) continue;
    const std::string bytes = out.bytes();
    // Rounds down to whole frames, since a read may catch the writer part way: of 40 bytes, 36
    // count, and bytes 24 to 35 are compared.
    const std::size_t whole = bytes.size() / frameBytes * frameBytes;
    if (bytes.compare(whole - frameBytes, frameBytes, frame) == 0) return true;
    want = whole;
  }
  return false;
}

// A capture of display 5 at 60 frames a second, started, writing into a pipe the test reads.
struct StartedCapture {
  // Members go in reverse order, so the capture is released before both the pipe and the service
  // it was given.
  FakeCaptureService service;
  StdoutPipe out;  // before the capture, which must go first
  std::shared_ptr<ScreenCapture> capture;
  bool started = false;

  StartedCapture() {
    service.displays = {{5, 1920, 1080}};
    capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
    StartRecord record;
    capture->start(5, 60, record.completion());
    // Needs the fake to answer within start: the record is a local that the completion points to,
    // and it is read here straight away.
    started = record.called && !record.error;
  }
};

// One letter per whole frame in `bytes`: the letter of the known frame it equals, else '?'.
std::string lettersOf(const std::string& bytes,
                      const std::vector<std::pair<std::string, char>>& known) {
  // Bytes after the last whole frame are left out, so callers that care check the remainder
  // themselves. A '?' stands for a frame that matches none of the known ones, such as a mixture of
  // two.
  std::string letters;
  for (std::size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
    const std::string frame = bytes.substr(at, frameBytes);
    char letter = '?';
    for (const auto& [whole, name] : known) {
      if (frame == whole) letter = name;
    }
    letters += letter;
  }
  return letters;
}

TEST(ScreenCaptureStartTest, ConfiguresTheStreamOfTheFirstMatchingDisplay) {
  // Two rates show that the frame interval follows the argument: 1/30 s, then 1/60 s.
  for (const std::int64_t fps : {30, 60}) {
    SCOPED_TRACE(fps);
    FakeCaptureService service;
    // Display 3 comes first to show that the list is searched by ID. The two entries with ID 5
    // differ in size, so the width of 1920 checked below proves that the earlier one was taken.
    service.displays = {{3, 800, 600}, {5, 1920, 1080}, {5, 1280, 720}};
    StdoutPipe out;
    auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
    StartRecord record;
    capture->start(5, fps, record.completion());

    ASSERT_TRUE(record.called);
    EXPECT_FALSE(record.error.has_value());
    ASSERT_TRUE(service.queryOptions);
    EXPECT_FALSE(service.queryOptions->excludingDesktopWindows);
    EXPECT_FALSE(service.queryOptions->onScreenWindowsOnly);
    ASSERT_TRUE(service.filter);
    EXPECT_EQ(service.filter->display().displayID, 5u);
    EXPECT_EQ(service.filter->display().width, 1920);
    EXPECT_TRUE(service.filter->excludedWindows().empty());
    ASSERT_TRUE(service.configuration);
    const platform::StreamConfiguration& c = *service.configuration;
    EXPECT_EQ(c.width(), width);
    EXPECT_EQ(c.height(), height);
    EXPECT_EQ(c.minimumFrameInterval().value, 1);
    EXPECT_EQ(c.minimumFrameInterval().timescale, fps);
    EXPECT_EQ(c.queueDepth(), 3);
    EXPECT_FALSE(c.showsCursor());
    EXPECT_FALSE(c.capturesAudio());
    EXPECT_EQ(c.pixelFormat(), 0x34323076u);
    EXPECT_EQ(c.colorSpaceName(), "kCGColorSpaceITUR_709");
    ASSERT_NE(service.stream, nullptr);
    EXPECT_EQ(service.stream->outputType, platform::StreamOutputType::screen);
    ASSERT_NE(service.stream->queue, nullptr);
    // Only the suffix of the label is fixed; what precedes it is left open.
    EXPECT_TRUE(service.stream->queue->label().ends_with(".video.screen-frames"));
    EXPECT_EQ(service.stream->startCalls, 1);
  }
}

TEST(ScreenCaptureStartTest, PassesServiceErrorsUpUnchanged) {
  struct Case {
    const char* description;
    void (*arrange)(FakeCaptureService&);
    const char* error;
    // Together with startCalls, marks how far start got: a failed query makes no stream, a failed
    // registration leaves a stream that was never started, and a failed start leaves one with a
    // single start call.
    bool streamMade;
    int startCalls;
  };
  const Case cases[] = {
      {"display query fails",
       [](FakeCaptureService& s) { s.queryError = Error{"Permission dénied — ask again"}; },
       "Permission dénied — ask again", false, 0},
      {"display query answers nothing", [](FakeCaptureService& s) { s.answerWithNothing = true; },
       "The screen-capture service listed no displays.", false, 0},
      {"output registration fails",
       [](FakeCaptureService& s) { s.addOutputError = Error{"no output"}; }, "no output", true, 0},
      {"start of capture fails", [](FakeCaptureService& s) { s.startError = Error{""}; }, "", true,
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    FakeCaptureService service;
    service.displays = {{5, 1920, 1080}};
    c.arrange(service);
    StdoutPipe out;
    auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
    StartRecord record;
    capture->start(5, 60, record.completion());

    ASSERT_TRUE(record.called);
    ASSERT_TRUE(record.error.has_value());
    EXPECT_EQ(record.error->localizedDescription, c.error);
    EXPECT_EQ(service.stream != nullptr, c.streamMade);
    if (service.stream) {
      EXPECT_EQ(service.stream->startCalls, c.startCalls);
      if (service.stream->output) {
        // Frames still arrive and are packed, but with no pacing timer nothing is written.
        service.stream->deliver(sample(FrameStatus::complete, solidImage(0x40)));
        service.stream->drain();
        // At 60 frames a second, 100 ms spans about six ticks, so a timer left running would have
        // written by now.
        EXPECT_FALSE(out.waitForBytes(1, 100ms));
      }
    }
  }
}

TEST(ScreenCaptureStreamTest, WritesTheLatestFrameOnEveryTick) {
  StartedCapture run;
  ASSERT_TRUE(run.started);
  StdoutPipe& out = run.out;
  auto& capture = run.capture;
  auto& stream = *run.service.stream;

  // Ticks before the first packed frame write nothing; idle and started samples pack nothing.
  stream.deliver(sample(FrameStatus::started, nullptr));
  // Carries an image on purpose: a capture that went by the image and not by the status would pack
  // it, and 0x55 would turn up in the output.
  stream.deliver(sample(FrameStatus::idle, solidImage(0x55)));
  stream.drain();
  EXPECT_FALSE(out.waitForBytes(1, 100ms));

  stream.deliver(sample(FrameStatus::complete, solidImage(0x11)));
  // One delivery has to yield three frames, which shows that ticks repeat the latest frame without
  // new samples.
  ASSERT_TRUE(out.waitForBytes(3 * frameBytes, 5s));
  stream.deliver(sample(FrameStatus::idle, solidImage(0x55)));  // keeps the frame it had

  // Two frames packed between ticks: only the second may ever reach the stream.
  stream.deliver(sample(FrameStatus::complete, solidImage(0x22)));
  stream.deliver(sample(FrameStatus::complete, solidImage(0x33)));
  stream.drain();
  // Counted after the drain, so the three frames waited for next come on top of all that was
  // written before the second image was in place.
  const std::size_t before = out.bytes().size();
  ASSERT_TRUE(out.waitForBytes(before + 3 * frameBytes, 5s));
  // Released before the bytes are read, so that the count is final and the check for whole frames
  // below holds no half-written one.
  capture.reset();  // no writes once the object is gone

  const std::string bytes = out.bytes();
  ASSERT_EQ(bytes.size() % frameBytes, 0u);
  // 0x22 and 0x55 are left out of the known frames, so either of them would show as '?'.
  const std::string seen = lettersOf(
      bytes, {{std::string(frameBytes, 0x11), 'a'}, {std::string(frameBytes, 0x33), 'c'}});
  ASSERT_EQ(seen.find('?'), std::string::npos) << "a frame neither a nor c: " << seen;
  const auto firstC = seen.find('c');
  ASSERT_NE(firstC, std::string::npos) << seen;
  // The letters must be one run of a followed by one run of c. In "aaacc" the first c and the
  // first letter other than a are both at 3; "aacac" passes this line but fails the next, as an a
  // follows a c.
  EXPECT_EQ(seen.find_first_not_of('a'), firstC) << seen;
  EXPECT_EQ(seen.find_first_not_of('c', firstC), std::string::npos) << seen;
  EXPECT_GE(firstC, 3u) << seen;
}

// Each frame is packed into the storage of the frame before the one shown. A sample passed over,
// before or after part of it was packed there, leaves the frame shown whole and as it was, and no
// frame shows what an earlier one left in that storage.
TEST(ScreenCaptureStreamTest, ReusedStorageNeverShowsPartOfAFrameOrAnEarlierOne) {
  struct Case {
    const char* description;
    // Damages the image before it is delivered; the idle case leaves it whole, and its status
    // alone must keep it out.
    std::function<void(FakePixelBuffer&)> spoil;
    FrameStatus status = FrameStatus::complete;
  };
  const Case cases[] = {
      {"idle sample", [](FakePixelBuffer&) {}, FrameStatus::idle},
      {"lock fails", [](FakePixelBuffer& image) { image.lockResult = -1; }},
      {"no luma address", [](FakePixelBuffer& image) { image.planes[0].hasAddress = false; }},
      {"no chroma address, after its luma was packed",
       [](FakePixelBuffer& image) { image.planes[1].hasAddress = false; }},
  };
  // Luma and chroma differ within each frame and between frames, so new luma over old chroma, say
  // 0x31 with 0x12, equals none of the three and shows as '?'.
  const std::string a = twoToneFrame(0x11, 0x12), b = twoToneFrame(0x21, 0x22),
                    d = twoToneFrame(0x41, 0x42);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    StartedCapture run;
    ASSERT_TRUE(run.started);
    StdoutPipe& out = run.out;
    auto& capture = run.capture;
    auto& stream = *run.service.stream;

    stream.deliver(sample(FrameStatus::complete, twoToneImage(0x11, 0x12)));
    // Waits for a to be shown before b is sent. Otherwise b could replace a before any tick wrote
    // it, and the letters below would have no run of a.
    ASSERT_TRUE(waitForFrame(out, a, 5s));
    stream.deliver(sample(FrameStatus::complete, twoToneImage(0x21, 0x22)));
    ASSERT_TRUE(waitForFrame(out, b, 5s));
    // Goes into the storage that held a, and must not replace b.
    auto passedOver = twoToneImage(0x31, 0x32);
    c.spoil(*passedOver);
    stream.deliver(sample(c.status, passedOver));
    stream.drain();
    // Taken after the passed-over sample has been dealt with, so the next three frames are ones
    // written with that sample behind them; they must all still be b.
    const std::size_t after = out.bytes().size();
    ASSERT_TRUE(out.waitForBytes(after + 3 * frameBytes, 5s));
    // Packed after the spoiled sample, so luma of 0x31 left behind by it would show up here as a
    // frame that is not d.
    stream.deliver(sample(FrameStatus::complete, twoToneImage(0x41, 0x42)));
    ASSERT_TRUE(waitForFrame(out, d, 5s));
    capture.reset();

    const std::string bytes = out.bytes();
    ASSERT_EQ(bytes.size() % frameBytes, 0u);
    const std::string seen = lettersOf(bytes, {{a, 'a'}, {b, 'b'}, {d, 'd'}});
    const std::size_t firstB = seen.find('b'), firstD = seen.find('d');
    ASSERT_NE(firstD, std::string::npos) << seen;
    // Demands runs of a, b and d in that order with nothing between them. For "aabbbd", b starts
    // at 2 and d at 5; a '?' anywhere, or a return to an earlier letter, moves one of these
    // positions and fails a check. A missing b fails here as well, because d would then be the
    // first letter other than a.
    EXPECT_EQ(seen.find_first_not_of('a'), firstB) << seen;
    EXPECT_EQ(seen.find_first_not_of('b', firstB), firstD) << seen;
    EXPECT_EQ(seen.find_first_not_of('d', firstD), std::string::npos) << seen;
    EXPECT_GE(firstD - firstB, 3u) << seen;
  }
}

using ScreenCaptureDeathTest = ::testing::Test;

TEST(ScreenCaptureDeathTest, MissingDisplayEndsWithItsReport) {
  // The threadsafe style runs the test binary afresh for the child. A plain fork would carry over
  // only the calling thread, which does not suit code that works with queues and timers.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Display 5 is missing from both: once because the list is empty, once because it holds only
  // other IDs.
  const std::vector<std::vector<platform::Display>> lists = {{}, {{3, 800, 600}, {4, 2, 2}}};
  for (const auto& displays : lists) {
    SCOPED_TRACE(displays.size());
    const auto startOnMissingDisplay = [&displays] {
      FakeCaptureService service;
      service.displays = displays;
      auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
      // A missing display must end the process instead of reaching the completion, so a call here
      // exits with 3 and fails the expected status of 1.
      capture->start(5, 30, [](const base::Status&) { std::_Exit(3); });
    };
    EXPECT_EXIT(startOnMissingDisplay(), ::testing::ExitedWithCode(1),
                contract::wholeStderr(contract::displayMissing));
  }
}

TEST(ScreenCaptureDeathTest, StopNotificationEndsWithTheDescription) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const char* description : {"", "L'écran « HDMI-1 » a disparu"}) {
    SCOPED_TRACE(description);
    const auto stopWithError = [description = description] {
      FakeCaptureService service;
      service.displays = {{5, 1920, 1080}};
      auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
      capture->start(5, 30, [](const base::Status&) {});
      // Should this return with the process still alive, the statement would run to its end, which
      // EXPECT_EXIT counts as a failure.
      service.stream->stopWithError(Error{description});
    };
    EXPECT_EXIT(stopWithError(), ::testing::ExitedWithCode(1),
                contract::wholeStderr(contract::streamStopped(description)));
  }
}

TEST(ScreenCaptureDeathTest, FrameFaultsEndWithTheirMessages) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // A plain number, put into the attachment as it is, so that a case can carry a status without
    // naming a FrameStatus.
    std::int64_t status;
    std::size_t width;
    std::size_t lumaStride;
    std::string expected;
  };
  // Each case breaks one thing. The first two have a sound image and fail on the status; the last
  // two pass the status check with 0 and fail on the image, by a width of 6 where 4 was asked for,
  // or by luma rows said to be 3 bytes apart though 4 wide.
  const Case cases[] = {
      {6, width, 64, contract::unsupportedStatus},
      {3, width, 64, contract::interrupted},
      {0, width + 2, 64, contract::unexpectedFormat},
      {0, width, width - 1, contract::badPlanes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const auto deliverFaultyFrame = [&c] {
      FakeCaptureService service;
      service.displays = {{5, 1920, 1080}};
      auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
      capture->start(5, 30, [](const base::Status&) {});
      auto image = FakePixelBuffer::nv12(c.width, height, 64, 64);
      // Changes only the stride that the luma plane reports; its bytes stay as they were made.
      image->planes[0].bytesPerRow = c.lumaStride;
      service.stream->deliver(std::make_shared<BasicSampleBuffer>(
          true,
          platform::AttachmentValue::Array{platform::AttachmentValue::dictionary(
              {{std::string(platform::frameInfoStatusKey), c.status}})},
          image));
      service.stream->drain();
      std::_Exit(3);  // the fault must end the process first
    };
    EXPECT_EXIT(deliverFaultyFrame(), ::testing::ExitedWithCode(1),
                contract::wholeStderr(c.expected));
  }
}

// The writer hands back how a write ended; the capture ends the process by it, quietly.
TEST(ScreenCaptureDeathTest, FailedWriteEndsQuietlyByHowItFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* description;
    // Run inside the child, so the standard output of the test program itself is left alone.
    void (*spoilStandardOutput)();
    int status;
  };
  const Case cases[] = {
      {"the reader went away",
       [] {
         int fds[2];
         if (pipe(fds) != 0) std::abort();
         // With no read end left, a write to the pipe fails with EPIPE.
         close(fds[0]);
         dup2(fds[1], STDOUT_FILENO);
         close(fds[1]);
       },
       0},
      {"standard output cannot be written",
       [] {
         // Held for reading only, so no descriptor opened later takes its number.
         const int fd = open("/dev/null", O_RDONLY);
         if (fd < 0) std::abort();
         dup2(fd, STDOUT_FILENO);
         close(fd);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto writeOneFrame = [&c] {
      // Under the default action the signal would kill the child during the write, and a death by
      // signal does not match ExitedWithCode.
      signal(SIGPIPE, SIG_IGN);  // as the tool has it
      c.spoilStandardOutput();
      FakeCaptureService service;
      service.displays = {{5, 1920, 1080}};
      auto capture = std::make_shared<ScreenCapture>(width, height, service, processEndings);
      capture->start(5, 60, [](const base::Status&) {});
      service.stream->deliver(sample(FrameStatus::complete, solidImage(0x11)));
      service.stream->drain();
      // The next tick, within 1/60 s, writes and ends the process; only a capture that wrote on
      // after the failure gets to the end of this wait.
      std::this_thread::sleep_for(10s);
      std::_Exit(3);
    };
    // The pattern accepts only an empty standard error: neither ending may print a message, and
    // the exit status alone tells them apart.
    EXPECT_EXIT(writeOneFrame(), ::testing::ExitedWithCode(c.status), "^$");
  }
}

}  // namespace
}  // namespace talvenor
