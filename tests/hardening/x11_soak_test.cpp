// Long runs of the real binary on Xvfb at 60 frames a second on a screen that changes all the
// time: a reader that stalls for a minute and then reads as fast as it can, and a plain soak.
// They watch what the tool holds (resident memory, descriptors, shared memory) for growth and
// every frame for being a whole picture of the screen. TALVENOR_STALL_SECONDS and
// TALVENOR_SOAK_SECONDS lengthen them (60 each by default; the long soak is 600).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "process_probe.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "x_screen.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Clock;

constexpr int fps = 60;
constexpr int width = 1280;
constexpr int height = 720;
constexpr std::size_t frameBytes = testing::contract::frameBytes(width, height);

std::chrono::seconds secondsFrom(const char* variable) {
  const char* value = std::getenv(variable);
  return std::chrono::seconds(value ? std::max(1, std::atoi(value)) : 60);
}

std::string mebibytes(long long bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

long long residentGrowth(const Holdings& from, const Holdings& to) {
  return static_cast<long long>(to.residentBytes) - static_cast<long long>(from.residentBytes);
}

// The tool at 60 fps on a 1280x720 screen that changes 60 times a second.
struct Streaming {
  std::unique_ptr<XScreen> screen = XScreen::start(width, height);
  std::unique_ptr<ChildProcess> tool;

  Streaming() {
    if (!screen) return;
    screen->keepChanging(fps);
    tool = std::make_unique<ChildProcess>(
        TALVENOR_TOOL,
        std::vector<std::string>{std::to_string(screen->displayID()), std::to_string(fps),
                                 std::to_string(width), std::to_string(height)},
        testing::ChildOptions{.environment = {"DISPLAY=" + screen->displayName()}});
  }

  // The next frame, checked; false (with a test failure) when it is short or not whole.
  bool readFrame(std::set<std::size_t>* colours = nullptr) {
    const std::string frame = tool->readStdout(frameBytes, 10s);
    if (frame.size() != frameBytes) {
      ADD_FAILURE() << "the stream ended or stalled mid-frame (" << frame.size() << " bytes)";
      return false;
    }
    const auto colour = solidColourOf(frame, width, height);
    if (!colour) {
      ADD_FAILURE() << "a frame that is not a whole picture of the screen";
      return false;
    }
    if (colours) colours->insert(*colour);
    return true;
  }

  Holdings holdings() const {
    const auto now = holdingsOf(tool->pid());
    EXPECT_TRUE(now) << "the tool has gone";
    return now.value_or(Holdings{});
  }

  void endByClosingThePipe() {
    tool->closeStdout();
    const auto exit = tool->wait(10s);
    ASSERT_TRUE(exit) << "still running 10 s after the pipe closed";
    EXPECT_TRUE(exit->exited);
    EXPECT_EQ(exit->exitCode, 0);
    EXPECT_EQ(tool->readStderrToEnd(1s), "");
  }
};

TEST(X11Soak, StalledReaderThenFastOneKeepsMemoryBoundedAndGetsNoBurst) {
  Streaming streaming;
  ASSERT_TRUE(streaming.tool);
  ASSERT_TRUE(streaming.readFrame());
  const Holdings first = streaming.holdings();
  for (const auto warm = Clock::now() + 3s; Clock::now() < warm;)
    ASSERT_TRUE(streaming.readFrame());
  const Holdings start = streaming.holdings();

  const auto stall = secondsFrom("TALVENOR_STALL_SECONDS");
  Holdings most = start;
  for (const auto resume = Clock::now() + stall; Clock::now() < resume;) {
    std::this_thread::sleep_for(250ms);
    const Holdings now = streaming.holdings();
    most.residentBytes = std::max(most.residentBytes, now.residentBytes);
    EXPECT_EQ(now.openDescriptors, start.openDescriptors);
    EXPECT_EQ(now.sharedMappings, start.sharedMappings);
  }

  // The writer was blocked inside one frame; what follows is that frame, at most one run for
  // all the ticks that fell due meanwhile, then the timer's own pace.
  const auto resumed = Clock::now();
  int inFirstSecond = 0;
  int inThreeSeconds = 0;
  while (Clock::now() - resumed < 3s) {
    ASSERT_TRUE(streaming.readFrame());
    ++inThreeSeconds;
    if (Clock::now() - resumed < 1s) ++inFirstSecond;
  }
  const Holdings after = streaming.holdings();
  recordFigure("stall of " + std::to_string(stall.count()) + " s at " + std::to_string(fps) +
               " fps, 1280x720 frames of 1.32 MiB: resident " +
               mebibytes(residentGrowth(start, most)) + " at most during the stall, " +
               mebibytes(residentGrowth(start, after)) + " after it (" +
               mebibytes(residentGrowth(first, start)) + " from the first frame to the stall); " +
               std::to_string(inFirstSecond) + " frames in the first second after it, " +
               std::to_string(inThreeSeconds) + " in three; " + describe(after));

  EXPECT_LE(residentGrowth(start, most), static_cast<long long>(3 * frameBytes));
  // The last frame of each count may finish just past its second.
  EXPECT_LE(inFirstSecond, fps + 4);
  EXPECT_LE(inThreeSeconds, 3 * fps + 6);
  EXPECT_EQ(after.openDescriptors, start.openDescriptors);
  EXPECT_EQ(after.sharedMappings, start.sharedMappings);
  EXPECT_EQ(after.systemVSegments, start.systemVSegments);
  streaming.endByClosingThePipe();
}

TEST(X11Soak, SixtyFramesASecondOnAChangingScreenHoldNothingMore) {
  Streaming streaming;
  ASSERT_TRUE(streaming.tool);
  const auto length = secondsFrom("TALVENOR_SOAK_SECONDS");
  // The tool's buffer pool grows by up to two frames the first time the reader falls behind,
  // which a busy machine makes happen at any moment; a short stall at the start makes it grow
  // here, before anything is counted. Growth counts from the end of the warm-up.
  ASSERT_TRUE(streaming.readFrame());
  std::this_thread::sleep_for(1s);
  const auto warmUp = std::min<Clock::duration>(10s, length / 6);
  const auto started = Clock::now();
  std::set<std::size_t> colours;
  std::vector<Holdings> samples;
  std::optional<Holdings> settled;
  long frames = 0;
  auto nextSample = started + warmUp;
  while (Clock::now() - started < length) {
    ASSERT_TRUE(streaming.readFrame(&colours));
    ++frames;
    if (Clock::now() >= nextSample) {
      samples.push_back(streaming.holdings());
      if (!settled) settled = samples.back();
      nextSample += 1s;
    }
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
  ASSERT_TRUE(settled);
  std::size_t mostResident = 0;
  std::set<std::size_t> descriptors, shared, systemV;
  for (const Holdings& sample : samples) {
    mostResident = std::max(mostResident, sample.residentBytes);
    descriptors.insert(sample.openDescriptors);
    shared.insert(sample.sharedMappings);
    systemV.insert(sample.systemVSegments);
  }
  Holdings most = *settled;
  most.residentBytes = mostResident;
  recordFigure("soak of " + std::to_string(length.count()) + " s at " + std::to_string(fps) +
               " fps on a changing 1280x720 screen: " + std::to_string(frames) + " frames (" +
               std::to_string(static_cast<int>(static_cast<double>(frames) / seconds)) +
               " a second), all whole, " + std::to_string(colours.size()) + " colours; resident " +
               mebibytes(residentGrowth(*settled, samples.back())) + " from " +
               std::to_string(std::chrono::duration_cast<std::chrono::seconds>(warmUp).count()) +
               " s to the end, " + mebibytes(residentGrowth(*settled, most)) + " at most; " +
               std::to_string(samples.size()) + " samples, descriptors " +
               std::to_string(*descriptors.begin()) + " to " +
               std::to_string(*descriptors.rbegin()) + ", shared mappings " +
               std::to_string(*shared.begin()) + " to " + std::to_string(*shared.rbegin()));

  EXPECT_LE(residentGrowth(*settled, most), static_cast<long long>(frameBytes));
  EXPECT_LE(residentGrowth(*settled, samples.back()), static_cast<long long>(frameBytes));
  EXPECT_EQ(descriptors.size(), 1u) << "open descriptors changed";
  EXPECT_EQ(shared.size(), 1u) << "shared mappings changed";
  EXPECT_EQ(systemV.size(), 1u) << "System V segments changed";
  // Never faster than the timer (beyond the frame the stall held up and the one run owed for
  // it); and the changes on screen reach the stream.
  EXPECT_LE(frames, static_cast<long>(fps * seconds) + 3);
  EXPECT_GE(colours.size(), 2u);
  streaming.endByClosingThePipe();
}

}  // namespace
}  // namespace talvenor::hardening
