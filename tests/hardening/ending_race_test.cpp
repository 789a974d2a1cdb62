// Two endings at once, on the synthetic service: the stream stops (on the service's thread)
// while the reader closes the pipe (seen by the writer on the frame queue). Whichever comes
// first decides; the process shows exactly one ending, never a message with status 0 or two
// messages.

#include <gtest/gtest.h>

#include <thread>

#include "process_probe.h"
#include "raced_endings.h"
#include "support/child_process.h"
#include "support/synthetic_tool.h"
#include "support/tool_contract.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;

namespace contract = testing::contract;

constexpr std::size_t frameBytes = contract::frameBytes(64, 64);
const std::string description = "The display went to sleep.";

TEST(EndingRace, StreamStopAndPipeCloseGiveExactlyOneEnding) {
  // The service stops the stream three frame periods (50 ms) after its first frame. Closing
  // the pipe from just after the first frame to well after the stop sweeps the close across
  // the stop, so both orders happen and the ones in between race.
  RacedEndings endings;
  constexpr int runs = 40;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const auto closeAfter = std::chrono::microseconds(run * 2500);
    ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, {"7", "60", "64", "64"},
                      {.environment = testing::syntheticScenario("stop-after", description)});
    ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
    std::this_thread::sleep_for(closeAfter);
    tool.closeStdout();
    ASSERT_NO_FATAL_FAILURE(endings.count(
        tool, [](std::string_view err) { return err == contract::streamStopped(description); }));
  }
  recordFigure(endings.summary("synthetic stream stop vs pipe close"));
  EXPECT_GT(endings.readerFirst(), 0);
  EXPECT_GT(endings.stopFirst(), 0);
}

}  // namespace
}  // namespace talvenor::hardening
