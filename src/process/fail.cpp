#include "process/fail.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace talvenor {
namespace {

// Trivially destructible, so it stays usable while `exit` runs destructors on another thread.
std::atomic_flag endingClaimed = ATOMIC_FLAG_INIT;

// True for the first caller only. Two threads calling `exit` at once is undefined behaviour,
// and two messages would break the one-line contract with the parent.
bool claimEnding() { return !endingClaimed.test_and_set(); }

[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

}  // namespace

void fail(std::string_view message) {
  if (!claimEnding()) waitForTheEnd();
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // One write request, not retried: a report that cannot be written is still a failure.
  [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
  std::exit(1);
}

void endProcess(int status) {
  if (!claimEnding()) waitForTheEnd();
  std::exit(status);
}

}  // namespace talvenor
