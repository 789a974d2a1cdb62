#pragma once

// Upright pictures stored as a turned or mirrored monitor gives them, made by the plain steps
// Wayland names (mirror left to right, then turn a quarter counter-clockwise so many times), not
// by the frame code's own mapping.

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "frames/orientation.h"
#include "frames/pixel_order.h"

namespace talvenor::platform::frames::testing {

// A picture of 32-bit pixels, rows packed.
struct Pixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint32_t> pixels;
  std::uint32_t at(int x, int y) const {
    return pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(width) +
                  static_cast<std::size_t>(x)];
  }
};

inline Pixels mirroredLeftToRight(const Pixels& in) {
  Pixels out{in.width, in.height, in.pixels};
  for (int y = 0; y < in.height; ++y) {
    for (int x = 0; x < in.width; ++x) {
      out.pixels[static_cast<std::size_t>(y) * in.width + x] = in.at(in.width - 1 - x, y);
    }
  }
  return out;
}

// Turned a quarter counter-clockwise: the top row becomes the left column, read bottom up.
inline Pixels turnedQuarter(const Pixels& in) {
  Pixels out{in.height, in.width, in.pixels};
  for (int y = 0; y < out.height; ++y) {
    for (int x = 0; x < out.width; ++x) {
      out.pixels[static_cast<std::size_t>(y) * out.width + x] = in.at(in.width - 1 - y, x);
    }
  }
  return out;
}

inline Pixels stored(const Pixels& upright, Orientation orientation) {
  const int value = static_cast<int>(orientation);
  Pixels out = (value & 4) ? mirroredLeftToRight(upright) : upright;
  for (int turn = 0; turn < (value & 3); ++turn) out = turnedQuarter(out);
  return out;
}

inline const char* nameOf(Orientation orientation) {
  static const char* const names[] = {"normal",  "90",         "180",         "270",
                                      "flipped", "flipped-90", "flipped-180", "flipped-270"};
  return names[static_cast<int>(orientation)];
}

// `picture` (B, G, R in the low three bytes of each word read as little-endian bytes: B first)
// written as bytes in `order` with the fourth byte `fourth`, rows of `stride` bytes.
inline std::vector<std::uint8_t> bytesOf(const Pixels& picture, const ByteOrder& order,
                                         std::size_t stride, std::uint8_t fourth) {
  std::vector<std::uint8_t> out(stride * static_cast<std::size_t>(picture.height), 0xee);
  for (int y = 0; y < picture.height; ++y) {
    for (int x = 0; x < picture.width; ++x) {
      const std::uint32_t p = picture.at(x, y);
      std::uint8_t* target = &out[static_cast<std::size_t>(y) * stride + std::size_t{4} * x];
      target[0] = target[1] = target[2] = target[3] = fourth;
      target[order.blue] = static_cast<std::uint8_t>(p);
      target[order.green] = static_cast<std::uint8_t>(p >> 8);
      target[order.red] = static_cast<std::uint8_t>(p >> 16);
    }
  }
  return out;
}

}  // namespace talvenor::platform::frames::testing
