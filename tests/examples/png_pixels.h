#pragma once

// A PNG read back by a decoder of its own (ffmpeg), as RGB pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "x_client.h"

namespace talvenor::testing {

// The colours the picture tests paint and look for: each primary, white, black, grey and two
// mixed ones, whose wrong matrix or range shows in every channel.
struct Swatch {
  const char* description;
  Rgb colour;
};
inline constexpr Swatch swatches[] = {
    {"red", {255, 0, 0}},           {"green", {0, 255, 0}},     {"blue", {0, 0, 255}},
    {"white", {255, 255, 255}},     {"black", {0, 0, 0}},       {"grey", {128, 128, 128}},
    {"teal green", {30, 200, 100}}, {"orange", {240, 130, 20}},
};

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
