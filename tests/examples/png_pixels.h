#pragma once

// A PNG read back by a decoder of its own (ffmpeg), as RGB pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::testing {

struct RgbPicture {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;  // 3 bytes a pixel, top row first

  // The largest difference of one channel at (x, y) from `r, g, b`.
  int distance(int x, int y, int r, int g, int b) const;
};

// Nullopt (and a test failure saying why) when ffmpeg cannot read it as a `width` x `height` PNG.
std::optional<RgbPicture> readPng(const std::string& path, int width, int height);

}  // namespace talvenor::testing
