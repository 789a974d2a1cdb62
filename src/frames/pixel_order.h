#pragma once

// The 32-bit RGB orders a backend may hand pictures over in, and their rows turned upright into
// the B, G, R, X bytes the converter reads.

#include <cstddef>
#include <cstdint>

#include "frames/orientation.h"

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

// Writes the upright rows [first, end) of a picture uprightWidth x uprightHeight as B, G, R, X
// into `out` (upright row y at out + (y - first) * outStride), read from `in` (stored row r at
// in + r * inStride) where the picture is stored in `order` and turned by `orientation`. The
// fourth byte is copied where the order is B, G, R, X, else 0xff. Where the upright rows are
// stored columns, the stored bytes of as many rows after `end` are asked for from the cache.
void turnRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
              Orientation orientation, int uprightWidth, int uprightHeight, int first, int end,
              std::uint8_t* out, std::size_t outStride);

// The same one pixel at a time, for tests.
void turnRowsReference(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                       Orientation orientation, int uprightWidth, int uprightHeight, int first,
                       int end, std::uint8_t* out, std::size_t outStride);

}  // namespace talvenor::platform::frames
