#include "backends/wayland/screencopy/shm_formats.h"

#include <wayland-client-protocol.h>

namespace talvenor::platform::wayland {
namespace {

// A format names its channels from the top bits of a 32-bit value stored little-endian: the
// last one named comes first in memory (XRGB8888: B, G, R, X; RGBX8888: X, B, G, R).
constexpr ShmFormat shmFormats[] = {
    {WL_SHM_FORMAT_XRGB8888, {0, 1, 2}}, {WL_SHM_FORMAT_ARGB8888, {0, 1, 2}},
    {WL_SHM_FORMAT_XBGR8888, {2, 1, 0}}, {WL_SHM_FORMAT_ABGR8888, {2, 1, 0}},
    {WL_SHM_FORMAT_RGBX8888, {1, 2, 3}}, {WL_SHM_FORMAT_RGBA8888, {1, 2, 3}},
    {WL_SHM_FORMAT_BGRX8888, {3, 2, 1}}, {WL_SHM_FORMAT_BGRA8888, {3, 2, 1}},
};

}  // namespace

const ShmFormat* shmFormatOf(std::uint32_t format) {
  for (const ShmFormat& known : shmFormats) {
    if (known.format == format) return &known;
  }
  return nullptr;
}

}  // namespace talvenor::platform::wayland
