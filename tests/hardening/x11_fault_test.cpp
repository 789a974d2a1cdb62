// The real binary on Xvfb, ended over and over the hard ways: the X server killed while frames
// are being grabbed and written, the parent killed, and a server kill raced with a pipe close.
// Every run must end with exactly one of the endings the tool promises, soon, and never by a
// signal. And a tool stopped at any moment must leave the other clients of its X server alone.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>

#include "process_probe.h"
#include "raced_endings.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "tool_launch.h"
#include "x_screen.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Clock;
using testing::ExitState;

constexpr int width = 640;
constexpr int height = 320;
constexpr std::size_t frameBytes = testing::contract::frameBytes(width, height);
constexpr int runs = 20;

std::vector<std::string> toolArguments(const XScreen& screen) {
  return {std::to_string(screen.displayID()), "60", std::to_string(width), std::to_string(height)};
}

testing::ChildOptions onScreen(const XScreen& screen) {
  return {.environment = {"DISPLAY=" + screen.displayName()}};
}

long millisecondsSince(Clock::time_point start) {
  return static_cast<long>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Reads the tool's frames on a thread of its own, a little slower than the pipe could go, so
// the writer is often in the middle of a frame; checks every whole frame on the way.
class SlowReader {
 public:
  explicit SlowReader(ChildProcess& tool)
      : thread_([this, &tool] {
          for (;;) {
            std::string frame;
            while (frame.size() < frameBytes) {
              const std::string piece =
                  tool.readStdout(std::min<std::size_t>(65536, frameBytes - frame.size()), 15s);
              if (piece.empty()) return;
              frame += piece;
              std::this_thread::sleep_for(1ms);
            }
            if (!solidColourOf(frame, width, height)) ++broken_;
            ++frames_;
          }
        }) {}
  ~SlowReader() { waitForTheEnd(); }
  // Returns once the stream has ended and its last frame has been checked.
  void waitForTheEnd() {
    if (thread_.joinable()) thread_.join();
  }

  int frames() const { return frames_; }
  int broken() const { return broken_; }

 private:
  std::atomic<int> frames_{0};
  std::atomic<int> broken_{0};
  std::thread thread_;
};

bool waitForFrames(const SlowReader& reader, int count, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  while (reader.frames() < count) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(X11Fault, ServerKilledMidFrameEndsWithTheStopLineEveryTime) {
  std::mt19937 random(20240611);
  long slowest = 0;
  int frames = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto screen = XScreen::start(width, height);
    ASSERT_TRUE(screen);
    screen->keepChanging(90);
    ChildProcess tool(TALVENOR_TOOL, toolArguments(*screen), onScreen(*screen));
    std::optional<ExitState> exit;
    {
      SlowReader reader(tool);
      const bool streaming = waitForFrames(reader, 2, 10s);
      if (!streaming) ::kill(tool.pid(), SIGKILL);  // ends the stream, so the reader returns
      ASSERT_TRUE(streaming) << "no frames";
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 400));
      const auto killed = Clock::now();
      screen->kill();
      exit = tool.wait(10s);
      slowest = std::max(slowest, millisecondsSince(killed));
      if (!exit) ::kill(tool.pid(), SIGKILL);  // ends the stream, so the reader returns
      reader.waitForTheEnd();
      frames += reader.frames();
      EXPECT_EQ(reader.broken(), 0) << "frames that are not a whole picture of the screen";
    }
    ASSERT_TRUE(exit) << "no ending within 10 s of the kill";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
    EXPECT_EQ(exit->exitCode, 1);
    const std::string err = tool.readStderrToEnd(1s);
    EXPECT_TRUE(testing::contract::isStopLine(err)) << "standard error: \"" << err << "\"";
  }
  recordFigure("X server killed mid-stream: " + std::to_string(runs) + " runs, " +
               std::to_string(frames) + " frames checked, slowest ending " +
               std::to_string(slowest) + " ms after the kill");
}

TEST(X11Fault, ParentKilledEndsTheToolWithZeroEveryTime) {
  auto screen = XScreen::start(width, height);
  ASSERT_TRUE(screen);
  screen->keepChanging(90);
  AdoptingOrphans adopting;
  std::mt19937 random(7);
  long slowest = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const Command command = underAParent({TALVENOR_TOOL, toolArguments(*screen)});
    ChildProcess parent(command.program, command.arguments, onScreen(*screen));
    const auto tool = childRunning(parent.pid(), TALVENOR_TOOL, 10s);
    ASSERT_TRUE(tool) << "the tool did not start";
    // The tool writes into the pipe this test holds; it fills up, and stays open.
    ASSERT_EQ(parent.readStdout(frameBytes, 10s).size(), frameBytes);
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1000));
    ::kill(parent.pid(), SIGKILL);
    ASSERT_TRUE(parent.wait(5s));
    const auto killed = Clock::now();
    const auto exit = adopting.waitFor(*tool, 10s);
    slowest = std::max(slowest, millisecondsSince(killed));
    ASSERT_TRUE(exit) << "the tool outlived its parent by 10 s";
    EXPECT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
    EXPECT_EQ(exit->exitCode, 0);
    EXPECT_EQ(parent.readStderrToEnd(1s), "");
    // The watchdog looks once a second.
    EXPECT_LT(millisecondsSince(killed), 2500);
  }
  recordFigure("parent killed: " + std::to_string(runs) + " runs, all status 0, slowest " +
               std::to_string(slowest) + " ms after the kill");
}

TEST(X11Fault, ServerKillAndPipeCloseAtOnceGiveExactlyOneEnding) {
  constexpr int racedRuns = 10;
  RacedEndings endings;
  for (int run = 0; run < racedRuns; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    auto screen = XScreen::start(width, height);
    ASSERT_TRUE(screen);
    screen->keepChanging(90);
    ChildProcess tool(TALVENOR_TOOL, toolArguments(*screen), onScreen(*screen));
    ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
    // Half the runs close first, half kill first, with nothing in between.
    if (run % 2 == 0) {
      tool.closeStdout();
      screen->kill();
    } else {
      screen->kill();
      tool.closeStdout();
    }
    ASSERT_NO_FATAL_FAILURE(endings.count(tool, testing::contract::isStopLine));
  }
  recordFigure(endings.summary("X server kill vs pipe close"));
}

// Whether `pid` has come to a stop (job control's 'T' in its state).
bool isStopped(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const auto end = line.rfind(')');
  return end != std::string::npos && end + 2 < line.size() && line[end + 2] == 'T';
}

// Reads and drops the tool's output on a thread of its own until it ends, so the tool always
// has work to do.
class Drain {
 public:
  explicit Drain(ChildProcess& tool)
      : thread_([this, &tool] {
          for (;;) {
            const std::size_t got = tool.readStdout(1 << 20, 15s).size();
            if (got == 0) return;
            bytes_ += got;
          }
        }) {}
  ~Drain() { thread_.join(); }
  std::size_t bytes() const { return bytes_; }

 private:
  std::atomic<std::size_t> bytes_{0};
  std::thread thread_;
};

TEST(X11Fault, AStoppedToolNeverHoldsUpOtherClients) {
  // Large and changing all the time: the pictures a grab of the server once kept whole.
  constexpr int screenWidth = 3840;
  constexpr int screenHeight = 2160;
  constexpr int stops = 20;
  // Far longer than a round trip on a loaded machine, far shorter than forever.
  constexpr auto answerDeadline = 2s;
  auto screen = XScreen::start(screenWidth, screenHeight);
  ASSERT_TRUE(screen);
  screen->keepChanging(60);
  auto other = testing::XClient::connect(screen->displayName());
  ASSERT_TRUE(other);
  ChildProcess tool(TALVENOR_TOOL, {std::to_string(screen->displayID()), "60", "1920", "1080"},
                    onScreen(*screen));
  std::mt19937 random(1414);
  int unanswered = 0;
  Clock::duration slowest{};
  {
    Drain drain(tool);
    const auto started = Clock::now();
    while (drain.bytes() == 0 && Clock::now() - started < 10s) std::this_thread::sleep_for(1ms);
    if (drain.bytes() == 0) ::kill(tool.pid(), SIGKILL);  // ends the output, so the drain returns
    ASSERT_GT(drain.bytes(), 0u) << "no frame";
    for (int stop = 0; stop < stops; ++stop) {
      SCOPED_TRACE("stop " + std::to_string(stop));
      std::this_thread::sleep_for(std::chrono::milliseconds(random() % 100));
      ::kill(tool.pid(), SIGSTOP);
      const auto deadline = Clock::now() + 5s;
      while (!isStopped(tool.pid()) && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
      EXPECT_TRUE(isStopped(tool.pid()));
      const auto asked = Clock::now();
      auto answer = std::async(std::launch::async, [&] { other->sync(); });
      const bool answered = answer.wait_for(answerDeadline) == std::future_status::ready;
      slowest = std::max(slowest, Clock::now() - asked);
      if (!answered) ++unanswered;
      ::kill(tool.pid(), SIGCONT);
      answer.wait();  // a held server lets go once the tool goes on
    }
    ::kill(tool.pid(), SIGKILL);  // ends the output, so the drain returns
  }
  EXPECT_TRUE(tool.wait(10s));
  EXPECT_EQ(unanswered, 0)
      << "round trips left unanswered for "
      << std::chrono::duration_cast<std::chrono::seconds>(answerDeadline).count()
      << " s while the tool was stopped, of " << stops;
  recordFigure(
      "tool stopped " + std::to_string(stops) + " times at 3840x2160: " +
      std::to_string(unanswered) + " round trips of another client unanswered, slowest " +
      std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(slowest).count()) +
      " ms");
}

}  // namespace
}  // namespace talvenor::hardening
