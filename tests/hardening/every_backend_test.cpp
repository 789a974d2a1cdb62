// What the parent sees of the tool on every backend alike, run as a child against the real
// display server (display_backend.h): frames of exactly the size asked for showing the screen's
// colours, the quiet ending when the reader closes the pipe or the parent goes away, and the one
// line of each ending every backend shares. Each test brings up a server of its own.

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <string>
#include <vector>

#include "display_backend.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "tool_launch.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::Clock;
using testing::Rgb;

// Of the display's 16:9 shape, so that the picture fills the frame.
constexpr int width = 320;
constexpr int height = 180;
constexpr std::size_t frameBytes = testing::contract::frameBytes(width, height);

const DisplayRow& rowOf(std::size_t index) { return displayRows()[index]; }

// The backend of row `index` brought up in `backend`; the test skipped where this machine has
// not its server.
// NOLINTBEGIN(bugprone-macro-parentheses): `backend` is the name of the variable it declares
#define START_OR_SKIP(backend, index)                                                    \
  if (const std::string why = rowOf(index).missing(); !why.empty()) GTEST_SKIP() << why; \
  const std::unique_ptr<DisplayBackend> backend = rowOf(index).start();                  \
  ASSERT_TRUE(backend)
// NOLINTEND(bugprone-macro-parentheses)

// Reads frames, each of exactly the frame's size, until one shows `colour` in every sample; a
// failure when the stream ends first or none has within a generous while (a compositor can
// still be showing a window's mapping when the tool starts).
::testing::AssertionResult readUntilShown(ChildProcess& tool, Rgb colour) {
  const auto limit = Clock::now() + 20s;
  std::string last;
  while (Clock::now() < limit) {
    const std::string frame = tool.readStdout(frameBytes, 10s);
    if (frame.size() != frameBytes) {
      return ::testing::AssertionFailure()
             << "a frame of " << frame.size()
             << " bytes; standard error: " << tool.readStderrToEnd(1s);
    }
    if (testing::packedFrameIs(frame, width, height, colour)) return ::testing::AssertionSuccess();
    last = frame;
  }
  return ::testing::AssertionFailure()
         << "no frame within 20 s showed the colour: "
         << testing::packedFrameIs(last, width, height, colour).message();
}

struct StreamCase {
  std::size_t row;
  int fps;
};

void PrintTo(const StreamCase& c, std::ostream* out) {
  *out << rowOf(c.row).name << " at " << c.fps << " fps";
}

std::vector<StreamCase> streamCases() {
  std::vector<StreamCase> cases;
  for (const std::size_t row : indexesOf(displayRows())) {
    for (const int fps : {30, 60}) cases.push_back({row, fps});
  }
  return cases;
}

class ToolStream : public ::testing::TestWithParam<StreamCase> {};

// The ends of each range and colours where one channel stands out: a swapped channel, a wrong
// matrix or range, or a stale picture each shows in one of them.
TEST_P(ToolStream, ShowsEachColourExactlyUntilTheReaderClosesThePipe) {
  START_OR_SKIP(backend, GetParam().row);
  const Rgb colours[] = {{30, 200, 100}, {200, 60, 30},   {40, 40, 200},
                         {0, 0, 0},      {255, 255, 255}, {128, 128, 128}};
  ASSERT_TRUE(backend->paint(colours[0]));
  ChildProcess tool(backend->tool(), backend->arguments(GetParam().fps, width, height),
                    {.environment = backend->environment()});
  for (const Rgb& colour : colours) {
    SCOPED_TRACE("colour " + std::to_string(colour.r) + "," + std::to_string(colour.g) + "," +
                 std::to_string(colour.b));
    ASSERT_TRUE(backend->paint(colour));
    ASSERT_TRUE(readUntilShown(tool, colour));
    // Still the picture, repeated while the screen stays: the stream stays in step.
    const std::string next = tool.readStdout(frameBytes, 10s);
    EXPECT_TRUE(testing::packedFrameIs(next, width, height, colour));
  }
  tool.closeStdout();
  const auto ended = tool.wait(10s);
  ASSERT_TRUE(ended) << "still running 10 s after the reader closed the pipe";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->termSignal;
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

std::string streamCaseName(const ::testing::TestParamInfo<StreamCase>& info) {
  return rowOf(info.param.row).name + "At" + std::to_string(info.param.fps);
}

INSTANTIATE_TEST_SUITE_P(EveryBackendAndRate, ToolStream, ::testing::ValuesIn(streamCases()),
                         streamCaseName);

class ToolEnding : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ToolEnding, AnIdentifierNoDisplayHasIsNoLongerAvailable) {
  START_OR_SKIP(backend, GetParam());
  const testing::RunResult run =
      testing::runToEnd(backend->tool(),
                        {std::to_string(backend->displayID() + 1000), "30", std::to_string(width),
                         std::to_string(height)},
                        20s, {.environment = backend->environment()});
  ASSERT_TRUE(run.exit) << "still running after 20 s";
  EXPECT_TRUE(run.exit->exited);
  EXPECT_EQ(run.exit->exitCode, 1);
  EXPECT_EQ(run.err, testing::contract::displayMissing);
  EXPECT_EQ(run.out, "");
}

TEST_P(ToolEnding, NoServerToReachAsksForPermissionAndSaysWhatWasTried) {
  const NoServer session = rowOf(GetParam()).noServer();
  const testing::RunResult run =
      testing::runToEnd(TALVENOR_TOOL, {"1", "30", std::to_string(width), std::to_string(height)},
                        20s, {.environment = session.environment});
  ASSERT_TRUE(run.exit) << "still running after 20 s";
  EXPECT_TRUE(run.exit->exited);
  EXPECT_EQ(run.exit->exitCode, 1);
  EXPECT_EQ(run.err, session.line);
  EXPECT_EQ(run.out, "");
}

TEST_P(ToolEnding, TheServerKilledMidStreamStopsTheCaptureWithTheCataloguesLine) {
  START_OR_SKIP(backend, GetParam());
  ASSERT_TRUE(backend->paint({30, 200, 100}));
  ChildProcess tool(backend->tool(), backend->arguments(30, width, height),
                    {.environment = backend->environment()});
  ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
  ASSERT_TRUE(backend->killServer());
  const auto ended = tool.waitReadingStdout(10s);
  ASSERT_TRUE(ended) << "still running 10 s after the server was killed";
  EXPECT_TRUE(ended->exited) << "ended by signal " << ended->termSignal;
  EXPECT_EQ(ended->exitCode, 1);
  const std::string err = tool.readStderrToEnd(1s);
  EXPECT_EQ(err, backend->serverLostLine());
}

// The parent's pipes stay open with the tool, which goes on writing into the one it fills: only
// the watchdog can see the parent gone.
TEST_P(ToolEnding, TheParentGoingAwayEndsTheToolQuietly) {
  START_OR_SKIP(backend, GetParam());
  ASSERT_TRUE(backend->paint({30, 200, 100}));
  AdoptingOrphans adopting;
  const Command command = underAParent({backend->tool(), backend->arguments(30, width, height)});
  ChildProcess parent(command.program, command.arguments, {.environment = backend->environment()});
  const auto tool = childRunning(parent.pid(), backend->tool(), 10s);
  ASSERT_TRUE(tool) << "the tool did not start";
  // Streaming: the start, the portal's included, is over.
  ASSERT_EQ(parent.readStdout(frameBytes, 20s).size(), frameBytes) << parent.readStderrToEnd(1s);
  ASSERT_EQ(::kill(parent.pid(), SIGKILL), 0);
  ASSERT_TRUE(parent.wait(5s));
  const auto exit = adopting.waitFor(*tool, 10s);
  ASSERT_TRUE(exit) << "the tool outlived its parent by 10 s";
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_EQ(parent.readStderrToEnd(1s), "");
}

std::string rowName(const ::testing::TestParamInfo<std::size_t>& info) {
  return rowOf(info.param).name;
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, ToolEnding, ::testing::ValuesIn(indexesOf(displayRows())),
                         rowName);

}  // namespace
}  // namespace talvenor::hardening
