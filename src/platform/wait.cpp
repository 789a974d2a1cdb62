#include "platform/wait.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

namespace talvenor::platform {

using base::Error;
using base::Result;

Result<int> waitForDescriptors(std::span<pollfd> descriptors,
                               std::optional<DispatchTime> deadline) {
  for (;;) {
    // Counted again after a signal, so the wait still ends at the deadline it was given.
    timespec timeout{};
    if (deadline) {
      const auto left = std::max<std::chrono::nanoseconds>(std::chrono::nanoseconds(0),
                                                           *deadline - DispatchClock::now());
      timeout.tv_sec = static_cast<std::time_t>(left.count() / 1'000'000'000);
      timeout.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
    }
    // ppoll takes the deadline to the nanosecond; poll's milliseconds would need rounding.
    const int ready = ::ppoll(descriptors.data(), static_cast<nfds_t>(descriptors.size()),
                              deadline ? &timeout : nullptr, nullptr);
    if (ready >= 0) return ready;
    if (errno != EINTR) return Error{std::strerror(errno)};
  }
}

}  // namespace talvenor::platform
