#pragma once

// The 32-bit RGB orders a compositor may copy into wl_shm buffers, and their rows turned into
// the B, G, R, X bytes the converter reads. Internal to the backend.

#include <cstddef>
#include <cstdint>

namespace talvenor::platform::wayland {

// Where B, G and R sit in a pixel's four bytes in memory.
struct ByteOrder {
  std::uint32_t format = 0;  // the wl_shm code
  int blue = 0;
  int green = 1;
  int red = 2;
  // Whether the converter reads it as it is: XRGB8888 and ARGB8888 on a little-endian machine.
  bool direct() const { return blue == 0 && green == 1 && red == 2; }
};

// The order of the wl_shm format `format`, or null when it is not a 32-bit RGB order.
const ByteOrder* byteOrderOf(std::uint32_t format);

// Writes rows [first, end) of a picture `width` pixels wide as B, G, R, X into `out` (row y at
// out + y * outStride), read from `in` in `order`; `inverted`: `in` holds the picture bottom row
// first, as a copy with y_invert does, `height` rows of it.
void reorderRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                 bool inverted, int width, int height, int first, int end, std::uint8_t* out,
                 std::size_t outStride);

}  // namespace talvenor::platform::wayland
