#pragma once

// A capture stream of one compositor output through wlr-screencopy: copies with damage into
// wl_shm buffers on a thread of the stream's own, the changed rows converted into pooled '420v'
// buffers. Internal to the backend.

#include <atomic>
#include <cstdint>
#include <memory>

#include "backends/wayland/connection.h"
#include "platform/capture_service.h"

namespace talvenor::platform::wayland {

// What a stream has done so far, for tests that check work is done only when the picture changes.
struct CaptureCounters {
  std::atomic<std::uint64_t> copies{0};         // copies the compositor completed
  std::atomic<std::uint64_t> convertedRows{0};  // source rows converted into frames
  std::atomic<std::uint64_t> frames{0};         // complete frames handed on
};

// A stream of the output `filter` names on the compositor at `location`. `counters`, when set,
// must outlive the stream.
std::unique_ptr<Stream> makeStream(const SocketLocation& location, const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate, CaptureCounters* counters = nullptr);

}  // namespace talvenor::platform::wayland
