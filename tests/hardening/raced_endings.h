#pragma once

// Runs that race a stop of the stream against the reader closing the pipe. Whichever comes first
// decides, and each run must show exactly one of the two endings: status 0 with nothing on
// standard error (the close came first), or status 1 with the stop line (the stop came first);
// never a message with status 0, two messages, a signal or no ending.

#include <functional>
#include <string>
#include <string_view>

#include "support/child_process.h"

namespace talvenor::hardening {

class RacedEndings {
 public:
  // Waits for `tool` to end and counts which ending it showed, or fails the test: fatally when it
  // did not end within 10 s or ended by a signal, so call it inside ASSERT_NO_FATAL_FAILURE.
  // `isStopLine` tells whether standard error is the stop line the run expects.
  void count(testing::ChildProcess& tool,
             const std::function<bool(std::string_view err)>& isStopLine);

  int readerFirst() const { return readerFirst_; }
  int stopFirst() const { return stopFirst_; }
  // "raced endings (<what>): N runs, R reader first, S stop first", for recordFigure.
  std::string summary(const std::string& what) const;

 private:
  int runs_ = 0;
  int readerFirst_ = 0;
  int stopFirst_ = 0;
};

}  // namespace talvenor::hardening
