/*
 * Turns a PNG into raw RGB by running ffmpeg and taking the pixels from its standard output, then
 * measures how far a pixel lies from a colour. Each failure is recorded in the running test as
 * well as returned as nullopt.
 */
#include "png_pixels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "support/child_process.h"

namespace talvenor::testing {

int RgbPicture::distance(int x, int y, int r, int g, int b) const {
  const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
  // The bytes are promoted to int before subtracting, so a negative difference is not wrapped.
  return std::max({std::abs(rgb[at] - r), std::abs(rgb[at + 1] - g), std::abs(rgb[at + 2] - b)});
}

std::optional<RgbPicture> readPng(const std::string& path, int width, int height) {
  using namespace std::chrono_literals;
  const RunResult run = runToEnd(TALVENOR_FFMPEG,
                                 {"-hide_banner", "-loglevel", "error", "-err_detect", "crccheck",
                                  "-i", path, "-f", "rawvideo", "-pix_fmt", "rgb24", "-"},
                                 30s);
  if (!run.exit || !run.exit->exited || run.exit->exitCode != 0) {
    ADD_FAILURE() << "ffmpeg cannot read " << path << ": " << run.err;
    return std::nullopt;
  }
  // Guards the indexing in distance, which checks no bounds: 640x360 must give 691,200 bytes.
  if (run.out.size() != static_cast<std::size_t>(width) * height * 3) {
    ADD_FAILURE() << path << " holds " << run.out.size() << " bytes of RGB, not " << width << "x"
                  << height;
    return std::nullopt;
  }
  return RgbPicture{width, height, std::vector<std::uint8_t>(run.out.begin(), run.out.end())};
}

}  // namespace talvenor::testing
