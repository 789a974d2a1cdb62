#pragma once

// A packed frame: the luma plane (height rows of width bytes), then the interleaved Cb, Cr plane
// (height / 2 rows of width bytes), with no padding anywhere. The stream is these back to back.

#include <cstdint>
#include <vector>

namespace talvenor::output {

using PackedFrame = std::vector<std::uint8_t>;

// Bytes in one packed frame; width and height are even.
constexpr std::int64_t packedFrameSize(std::int64_t width, std::int64_t height) {
  return width * height * 3 / 2;
}

}  // namespace talvenor::output
