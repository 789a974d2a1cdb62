#pragma once

// TALVENOR_CHECK(condition): a precondition whose violation would touch memory out of bounds,
// checked in every build (all of them define NDEBUG, which compiles assert out). A violation is
// a bug of ours, not an error to report: it writes one line naming the condition to the
// report descriptor (standard error, or where the entry point moved it) and aborts, so the
// crash shows where it came from.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

namespace talvenor::base {

namespace detail {
inline std::atomic<int> checkReportDescriptor{STDERR_FILENO};
}  // namespace detail

// Where a failed check writes its line; an entry point that keeps descriptor 2 from libraries
// points it at the original standard error.
inline void setCheckReportDescriptor(int fd) noexcept {
  detail::checkReportDescriptor.store(fd, std::memory_order_relaxed);
}

namespace detail {

[[noreturn]] inline void checkFailed(const char* where, const char* condition) noexcept {
  // One write, no allocation: the heap may be what is broken.
  char line[512];
  const char prefix[] = "Check failed at ";
  std::size_t length = 0;
  for (const char* part : {prefix, where, ": ", condition}) {
    const std::size_t size = std::min(std::strlen(part), sizeof line - 1 - length);
    std::copy_n(part, size, line + length);
    length += size;
  }
  line[length++] = '\n';
  // Nothing is left to tell of a report that cannot be written: the process ends either way.
  [[maybe_unused]] const auto written =
      ::write(checkReportDescriptor.load(std::memory_order_relaxed), line, length);
  std::abort();
}

}  // namespace detail
}  // namespace talvenor::base

#define TALVENOR_CHECK_STRING(x) #x
#define TALVENOR_CHECK_LINE(x) TALVENOR_CHECK_STRING(x)
#define TALVENOR_CHECK(condition)                                                                  \
  ((condition) ? static_cast<void>(0)                                                              \
               : ::talvenor::base::detail::checkFailed(__FILE__ ":" TALVENOR_CHECK_LINE(__LINE__), \
                                                       #condition))
