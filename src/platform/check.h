#pragma once

// TALVENOR_CHECK(condition): a precondition whose violation would touch memory out of bounds,
// checked in every build (all of them define NDEBUG, which compiles assert out). A violation is
// a bug of ours, not an error to report: it writes one line naming the condition to descriptor
// 2 and aborts, so the crash shows where it came from.

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace talvenor::platform::detail {

[[noreturn]] inline void checkFailed(const char* where, const char* condition) noexcept {
  // One write, no allocation: the heap may be what is broken.
  char line[512];
  const char prefix[] = "Check failed at ";
  std::size_t length = 0;
  for (const char* part : {prefix, where, ": ", condition}) {
    const std::size_t size = std::min(std::strlen(part), sizeof line - 1 - length);
    std::memcpy(line + length, part, size);
    length += size;
  }
  line[length++] = '\n';
  static_cast<void>(::write(STDERR_FILENO, line, length));
  std::abort();
}

}  // namespace talvenor::platform::detail

#define TALVENOR_CHECK_STRING(x) #x
#define TALVENOR_CHECK_LINE(x) TALVENOR_CHECK_STRING(x)
#define TALVENOR_CHECK(condition)                           \
  ((condition) ? static_cast<void>(0)                       \
               : ::talvenor::platform::detail::checkFailed( \
                     __FILE__ ":" TALVENOR_CHECK_LINE(__LINE__), #condition))
