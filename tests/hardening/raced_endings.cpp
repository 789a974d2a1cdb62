/*
 * Waits for one run of the tool to end, then sorts its exit status and standard error into one of
 * two tallies or a test failure.
 */
#include "raced_endings.h"

#include <gtest/gtest.h>

#include <chrono>

namespace talvenor::hardening {

using namespace std::chrono_literals;

void RacedEndings::count(testing::ChildProcess& tool,
                         const std::function<bool(std::string_view err)>& isStopLine) {
  // Counted before the checks, so a run that fails them still shows in the total, which then
  // exceeds the sum of the two tallies.
  ++runs_;
  const auto exit = tool.wait(10s);
  ASSERT_TRUE(exit) << "no ending within 10 s";
  ASSERT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
  const std::string err = tool.readStderrToEnd(1s);
  if (exit->exitCode == 0 && err.empty()) {
    ++readerFirst_;
  } else if (exit->exitCode == 1 && isStopLine(err)) {
    ++stopFirst_;
  } else {
    ADD_FAILURE() << "status " << exit->exitCode << " with standard error \"" << err << "\"";
  }
}

std::string RacedEndings::summary(const std::string& what) const {
  return "raced endings (" + what + "): " + std::to_string(runs_) + " runs, " +
         std::to_string(readerFirst_) + " reader first, " + std::to_string(stopFirst_) +
         " stop first";
}

}  // namespace talvenor::hardening
