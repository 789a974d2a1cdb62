#include "platform/wayland/pixel_order.h"

#include <wayland-client-protocol.h>

#include <cstring>

namespace talvenor::platform::wayland {
namespace {

// A format names its channels from the top bits of a 32-bit value stored little-endian: the
// last one named comes first in memory (XRGB8888: B, G, R, X; RGBX8888: X, B, G, R).
constexpr ByteOrder byteOrders[] = {
    {WL_SHM_FORMAT_XRGB8888, 0, 1, 2}, {WL_SHM_FORMAT_ARGB8888, 0, 1, 2},
    {WL_SHM_FORMAT_XBGR8888, 2, 1, 0}, {WL_SHM_FORMAT_ABGR8888, 2, 1, 0},
    {WL_SHM_FORMAT_RGBX8888, 1, 2, 3}, {WL_SHM_FORMAT_RGBA8888, 1, 2, 3},
    {WL_SHM_FORMAT_BGRX8888, 3, 2, 1}, {WL_SHM_FORMAT_BGRA8888, 3, 2, 1},
};

}  // namespace

const ByteOrder* byteOrderOf(std::uint32_t format) {
  for (const ByteOrder& order : byteOrders) {
    if (order.format == format) return &order;
  }
  return nullptr;
}

void reorderRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                 bool inverted, int width, int height, int first, int end, std::uint8_t* out,
                 std::size_t outStride) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = first; y < end; ++y) {
    const int from = inverted ? height - 1 - y : y;
    const std::uint8_t* source = in + static_cast<std::size_t>(from) * inStride;
    std::uint8_t* target = out + static_cast<std::size_t>(y) * outStride;
    if (order.direct()) {
      std::memcpy(target, source, rowBytes);
      continue;
    }
    for (int x = 0; x < width; ++x, source += 4, target += 4) {
      target[0] = source[order.blue];
      target[1] = source[order.green];
      target[2] = source[order.red];
      target[3] = 0xff;
    }
  }
}

}  // namespace talvenor::platform::wayland
