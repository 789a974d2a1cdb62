#pragma once

// The 32-bit RGB orders a backend may hand pictures over in, and their rows turned into the
// B, G, R, X bytes the converter reads.

#include <cstddef>
#include <cstdint>

namespace talvenor::platform::frames {

// Where B, G and R sit in a pixel's four bytes in memory.
struct ByteOrder {
  int blue = 0;
  int green = 1;
  int red = 2;
  // Whether the converter reads it as it is: B, G, R, X.
  bool direct() const { return blue == 0 && green == 1 && red == 2; }
  friend bool operator==(const ByteOrder&, const ByteOrder&) = default;
};

// Writes rows [first, end) of a picture `width` pixels wide as B, G, R, X into `out` (row y at
// out + y * outStride), read from `in` in `order`; `inverted`: `in` holds the picture bottom row
// first, `height` rows of it.
void reorderRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                 bool inverted, int width, int height, int first, int end, std::uint8_t* out,
                 std::size_t outStride);

}  // namespace talvenor::platform::frames
