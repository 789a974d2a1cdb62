// A parent that stops reading until the tool blocks in the middle of a frame, and then reads
// again, gets the newest picture at once: the tool keeps only the latest frame, so after the
// frames that were already under way at most one more old one comes. The tool runs as a child on
// each backend's real stack (display_backend.h), whose whole screen the test repaints while the
// reader is stalled.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "display_backend.h"
#include "support/child_process.h"
#include "support/tool_contract.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::bt709VideoRange;
using testing::ChildProcess;
using testing::Clock;
using testing::Rgb;
using testing::Ycbcr;
namespace contract = testing::contract;

// Half of a 1280x720 screen: the frames fill the pipe (grown towards one frame) in about a frame
// and a half, so the tool blocks in the middle of one.
constexpr int width = 640;
constexpr int height = 360;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);
constexpr Rgb colours[] = {{200, 40, 40}, {40, 40, 200}};
// Frames of the old picture that may come once the reader reads again: the whole frame the pipe
// holds at this size, and the rest of the one the tool was blocked in.
constexpr int oldFramesAllowed = 2;
constexpr int roundsPerPause = 3;
// Frames the compositor shows of the moving screen's new picture before the reader reads again.
constexpr int newPicturesShownBeforeReading = 3;
// The moving square: in the top quarter of the screen, whose lower half alone tells the colour.
constexpr int squareSide = 160;
constexpr int squaresAcross = DisplayBackend::displayWidth / squareSide;
constexpr Rgb squareColour{230, 220, 60};

struct Case {
  std::size_t row;  // in displayRows()
  int fps;
};

const DisplayRow& rowOf(std::size_t index) { return displayRows()[index]; }

void PrintTo(const Case& c, std::ostream* out) {
  *out << rowOf(c.row).name << " at " << c.fps << " fps";
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return rowOf(info.param.row).name + "At" + std::to_string(info.param.fps);
}

std::vector<Case> cases() {
  std::vector<Case> all;
  for (const std::size_t row : indexesOf(displayRows())) {
    for (const int fps : {30, 60}) all.push_back({row, fps});
  }
  return all;
}

constexpr int pageBytes = 4096;

int bytesInPipe(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

int pipeCapacity(int fd) { return ::fcntl(fd, F_GETPIPE_SZ); }

bool pipeHasData(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN);
}

// Whether the lower half of `frame` (below the square) shows `colour`, each sample within 1.
bool lowerHalfIs(std::string_view frame, Rgb colour) {
  const Ycbcr expected = bt709VideoRange(colour);
  const auto near = [](char sample, int value) {
    return std::abs(static_cast<std::uint8_t>(sample) - value) <= 1;
  };
  const std::size_t luma = std::size_t{width} * height;
  for (std::size_t i = luma / 2; i < luma; ++i) {
    if (!near(frame[i], expected.y)) return false;
  }
  for (std::size_t i = luma + luma / 4; i < frameBytes; i += 2) {
    if (!near(frame[i], expected.cb) || !near(frame[i + 1], expected.cr)) return false;
  }
  return true;
}

// How the screen changes while the reader is stalled: only the one repaint in the new colour,
// or also a square moving at about the display's rate all through, so that the capture has new
// pictures to take the whole time the tool is blocked.
enum class Drawing { stillButTheRepaint, movingAllThrough };

class StalledReader : public ::testing::TestWithParam<Case> {};

TEST_P(StalledReader, GetsTheNewPictureWithinTwoOldFramesOfReadingAgain) {
  const DisplayRow& backend = rowOf(GetParam().row);
  if (const std::string why = backend.missing(); !why.empty()) GTEST_SKIP() << why;
  const std::unique_ptr<DisplayBackend> screen = backend.start();
  ASSERT_TRUE(screen);
  // Paints the whole screen in `background` with the square `step` square sides from the left.
  const auto paint = [&screen](Rgb background, int step) {
    return screen->paint(background,
                         DisplayBackend::Square{.x = squareSide * (step % squaresAcross),
                                                .y = 0,
                                                .size = squareSide,
                                                .colour = squareColour});
  };
  int step = 0;
  ASSERT_TRUE(paint(colours[0], step));
  ChildProcess tool(screen->tool(), screen->arguments(GetParam().fps, width, height),
                    {.environment = screen->environment()});

  // Reads frames until one shows `colour`; the number read before it, or -1 when none comes
  // within a generous while (the stream ended or stopped showing the screen).
  const auto framesBefore = [&](Rgb colour) {
    for (int read = 0; read < 600; ++read) {
      const std::string frame = tool.readStdout(frameBytes, 20s);
      if (frame.size() != frameBytes) return -1;
      if (lowerHalfIs(frame, colour)) return read;
    }
    return -1;
  };
  ASSERT_GE(framesBefore(colours[0]), 0) << tool.readStderrToEnd(1s);

  std::size_t shown = 0;
  for (const Drawing drawing : {Drawing::stillButTheRepaint, Drawing::movingAllThrough}) {
    for (const auto pause : {100ms, 400ms, 1000ms}) {
      for (int round = 0; round < roundsPerPause; ++round) {
        const char* drawn = drawing == Drawing::movingAllThrough ? "moving" : "still";
        SCOPED_TRACE(std::string("a ") + drawn + " screen, the tool blocked for " +
                     std::to_string(pause.count()) + " ms, round " + std::to_string(round + 1));
        // Caught up: the pipe holds no more than the frame under way when reading stops.
        while (pipeHasData(tool.stdoutFd())) {
          ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes);
        }
        const std::size_t next = 1 - shown;
        // Paints until `until`, and at least `times` times: the square moves about once a
        // display frame. Each paint returns once the compositor has shown it.
        const auto paintUntil = [&](std::size_t colour, Clock::time_point until, int times) {
          for (int painted = 0; painted < times || Clock::now() < until; ++painted) {
            if (!paint(colours[colour], ++step)) return false;
            std::this_thread::sleep_for(10ms);
          }
          return true;
        };
        // The tool blocks in the middle of a frame once the pipe is full.
        const auto fullAt = Clock::now() + 20s;
        while (bytesInPipe(tool.stdoutFd()) + pageBytes < pipeCapacity(tool.stdoutFd())) {
          ASSERT_LT(Clock::now(), fullAt) << "the tool never filled the pipe";
          if (drawing == Drawing::movingAllThrough) {
            ASSERT_TRUE(paintUntil(shown, Clock::now(), 1));
          } else {
            std::this_thread::sleep_for(1ms);
          }
        }
        // Halfway through the pause, so that the tool has made pictures all the while before
        // the new one comes; at once in a short pause, which leaves a compositor that sends a
        // picture a few of its frames after the paint the time to send it. A compositor slowed
        // by a loaded machine shows fewer frames in the pause: reading waits until it has shown
        // the new picture that many times, so that it had the frames to send it in.
        const auto blocked = Clock::now();
        const auto repaintAt = blocked + (pause < 400ms ? 0ms : pause / 2);
        const auto resumeAt = blocked + pause;
        if (drawing == Drawing::movingAllThrough) {
          ASSERT_TRUE(paintUntil(shown, repaintAt, 0));
          ASSERT_TRUE(paintUntil(next, resumeAt, newPicturesShownBeforeReading));
        } else {
          std::this_thread::sleep_until(repaintAt);
          ASSERT_TRUE(paint(colours[next], step));
          std::this_thread::sleep_until(resumeAt);
        }
        shown = next;
        const auto resumed = Clock::now();
        const int oldFrames = framesBefore(colours[shown]);
        const auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed);
        ASSERT_GE(oldFrames, 0) << "the new picture never came";
        // For the record (bench/RESULTS.md), not a check: the time depends on the machine.
        std::printf(
            "%s at %d fps, %s screen, blocked %lld ms: %d old frames, new picture after "
            "%lld ms\n",
            backend.name.c_str(), GetParam().fps, drawn, static_cast<long long>(pause.count()),
            oldFrames, static_cast<long long>(delay.count()));
        EXPECT_LE(oldFrames, oldFramesAllowed);
      }
    }
  }
  tool.closeStdout();
  const auto ended = tool.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

INSTANTIATE_TEST_SUITE_P(EveryBackendAndRate, StalledReader, ::testing::ValuesIn(cases()),
                         caseName);

}  // namespace
}  // namespace talvenor::hardening
