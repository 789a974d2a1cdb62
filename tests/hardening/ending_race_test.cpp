// Two endings at once, on the synthetic service: the stream stops (on the service's thread)
// while the reader closes the pipe (seen by the writer on the frame queue). Whichever comes
// first decides; the process shows exactly one ending, never a message with status 0 or two
// messages.

#include <gtest/gtest.h>

#include <thread>

#include "process_probe.h"
#include "support/child_process.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

constexpr std::size_t frameBytes = 64 * 64 * 3 / 2;
const std::string stopped = "Screen capture stopped: The display went to sleep.\n";

TEST(EndingRace, StreamStopAndPipeCloseGiveExactlyOneEnding) {
  // The service stops the stream three frame periods (50 ms) after its first frame. Closing
  // the pipe from just after the first frame to well after the stop sweeps the close across
  // the stop, so both orders happen and the ones in between race.
  int readerFirst = 0;
  int stopFirst = 0;
  constexpr int runs = 40;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto closeAfter = std::chrono::microseconds(run * 2500);
    ChildProcess tool(
        TALVENOR_SYNTHETIC_TOOL, {"7", "60", "64", "64"},
        {.environment = {"TALVENOR_SYNTHETIC=stop-after",
                         "TALVENOR_SYNTHETIC_DESCRIPTION=The display went to sleep."}});
    ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
    std::this_thread::sleep_for(closeAfter);
    tool.closeStdout();
    const auto exit = tool.wait(10s);
    ASSERT_TRUE(exit) << "no ending within 10 s";
    ASSERT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
    const std::string err = tool.readStderrToEnd(1s);
    if (exit->exitCode == 0 && err.empty()) {
      ++readerFirst;
    } else if (exit->exitCode == 1 && err == stopped) {
      ++stopFirst;
    } else {
      ADD_FAILURE() << "status " << exit->exitCode << " with standard error \"" << err << "\"";
    }
  }
  recordFigure("raced endings (synthetic stream stop vs pipe close): " + std::to_string(runs) +
               " runs, " + std::to_string(readerFirst) + " reader first, " +
               std::to_string(stopFirst) + " stop first");
  EXPECT_GT(readerFirst, 0);
  EXPECT_GT(stopFirst, 0);
}

}  // namespace
}  // namespace talvenor::hardening
