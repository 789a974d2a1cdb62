#pragma once

// The 32-bit RGB orders a compositor may copy into wl_shm buffers. Internal to the backend.

#include <cstdint>

#include "frames/pixel_order.h"

namespace talvenor::platform::wayland {

// A wl_shm format the capture reads, and where its channels sit.
struct ShmFormat {
  std::uint32_t format = 0;  // the wl_shm code
  frames::ByteOrder order;
};

// The wl_shm format `format`, or null when it is not a 32-bit RGB order.
const ShmFormat* shmFormatOf(std::uint32_t format);

}  // namespace talvenor::platform::wayland
