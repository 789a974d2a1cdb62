#include "process/fail.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/check.h"
#include "platform/bounded_call.h"

// Provided by the sanitizer runtimes only; null in an ordinary build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the runtime's own name
extern "C" void __sanitizer_set_report_fd(void* fd) __attribute__((weak));

namespace talvenor {
namespace {

// Where `fail` writes: descriptor 2 until takeStandardDescriptors moves it. Written once on the
// main thread before any other thread exists.
int reportDescriptor = STDERR_FILENO;

// Trivially destructible, so it stays usable while `exit` runs destructors on another thread.
std::atomic_flag endingClaimed = ATOMIC_FLAG_INIT;

// True for the first caller only. Two threads calling `exit` at once is undefined behaviour,
// and two messages would break the one-line contract with the parent.
bool claimEnding() { return !endingClaimed.test_and_set(); }

[[noreturn]] void waitForTheEnd() {
  for (;;) pause();
}

// Going up from 0, open() gives each closed descriptor the number it fills.
void holdClosedStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) == -1 && errno == EBADF) open("/dev/null", O_RDONLY);
  }
}

}  // namespace

void takeStandardDescriptors() {
  holdClosedStandardDescriptors();
  // Without a spare descriptor (a tiny descriptor limit) the report stays on descriptor 2, and
  // libraries share it as before.
  const int original = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (original < 0) return;
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (devNull < 0) {
    close(original);
    return;
  }
  // dup2 leaves descriptor 2 inheritable, as a standard descriptor should be.
  dup2(devNull, STDERR_FILENO);
  close(devNull);
  reportDescriptor = original;
  base::setCheckReportDescriptor(original);
  // A sanitizer's report is the tool's own fault and belongs beside its messages.
  if (__sanitizer_set_report_fd) {
    // NOLINTNEXTLINE(performance-no-int-to-ptr): the runtime takes the descriptor as a pointer
    __sanitizer_set_report_fd(reinterpret_cast<void*>(static_cast<std::intptr_t>(original)));
  }
}

void fail(std::string_view message) {
  if (!claimEnding()) waitForTheEnd();
  std::string line;
  line.reserve(message.size() + 1);
  line.append(message);
  line.push_back('\n');
  // One write request, not retried: a report that cannot be written is still a failure.
  [[maybe_unused]] const ssize_t written = ::write(reportDescriptor, line.data(), line.size());
  std::exit(1);
}

void endProcess(int status) {
  if (!claimEnding()) waitForTheEnd();
  std::exit(status);
}

void endProcessAfter(int status, std::function<void()> release, std::chrono::milliseconds limit) {
  if (!claimEnding()) waitForTheEnd();
  // On a thread of its own: a release stuck past the limit must not keep the process.
  (void)platform::callWithin(platform::DispatchClock::now() + limit,
                             [release = std::move(release)] {
                               release();
                               return true;
                             });
  std::exit(status);
}

}  // namespace talvenor
