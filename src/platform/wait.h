#pragma once

// The one wait on several descriptors at once with a deadline: a backend's connection, the stop
// wake-up of its capture thread, a file. Signals and deadlines are dealt with here, once.

#include <poll.h>

#include <optional>
#include <span>

#include "base/result.h"
#include "platform/dispatch.h"

namespace talvenor::platform {

// Waits until one of `descriptors` has one of its `events`, or `deadline` has come (nullopt: no
// deadline; one already past only looks). Each `revents` then says what came, as poll(2) sets
// it (POLLHUP, POLLERR and POLLNVAL also when not asked for); a negative descriptor is left out,
// so an absent wake-up needs no special case. A signal that interrupts the wait waits on, to the
// same deadline. Returns how many descriptors are ready, 0 once the deadline has come, or the
// reason the wait itself failed (no memory, too many descriptors) as strerror words it.
[[nodiscard]] base::Result<int> waitForDescriptors(std::span<pollfd> descriptors,
                                                   std::optional<DispatchTime> deadline);

}  // namespace talvenor::platform
