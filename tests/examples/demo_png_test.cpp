// The demo's NV12 to PNG step (scripts/nv12-to-png.sh) on a frame of known colours: raw video is
// untagged, and read as BT.601 it would turn pure red into 231,0,1.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "capture_harness.h"
#include "png_pixels.h"
#include "support/child_process.h"
#include "support/tool_contract.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

// Even, so no 2x2 chroma block spans two swatches.
constexpr int swatchSize = 16;
constexpr int width = swatchSize * static_cast<int>(std::size(swatches));
constexpr int height = swatchSize;

// One frame with the swatches side by side, in the tool's format.
std::string swatchFrame() {
  // Luma comes first, one byte a pixel, then Cb and Cr interleaved at half resolution both ways.
  // At 128x16 that is 2048 bytes of luma and 1024 of chroma.
  std::string frame(contract::frameBytes(width, height), '\0');
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const Ycbcr value = bt709VideoRange(swatches[x / swatchSize].colour);
      frame[static_cast<std::size_t>(row) * width + x] = static_cast<char>(value.y);
      if (row % 2 == 0 && x % 2 == 0) {
        // One chroma pair serves a 2x2 block, so only even rows and columns write one. Row 2, x 4
        // gives 2048 + 1 * 128 + 4 = 2180 for Cb, and 2181 for Cr.
        const std::size_t c = static_cast<std::size_t>(width) * height +
                              static_cast<std::size_t>(row / 2) * width + x;
        frame[c] = static_cast<char>(value.cb);
        frame[c + 1] = static_cast<char>(value.cr);
      }
    }
  }
  return frame;
}

TEST(DemoPng, EverySwatchComesOutInItsColour) {
  const std::filesystem::path dir = ::testing::TempDir() + "demo-png-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  const std::string raw = dir / "frame.raw";
  const std::string png = dir / "frame.png";
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the script opens it.
  std::ofstream(raw, std::ios::binary) << swatchFrame();

  const RunResult run = runToEnd(TALVENOR_NV12_TO_PNG,
                                 {std::to_string(width), std::to_string(height), raw, png}, 30s);
  ASSERT_TRUE(run.exit && run.exit->exited && run.exit->exitCode == 0) << run.err;
  const std::optional<RgbPicture> picture = readPng(png, width, height);
  ASSERT_TRUE(picture);
  for (std::size_t i = 0; i < std::size(swatches); ++i) {
    SCOPED_TRACE(swatches[i].description);
    const Rgb c = swatches[i].colour;
    // Samples the middle of the swatch, away from edges where chroma scaling may blend neighbours:
    // swatch 2 is read at x = 40, y = 8. One step of difference is left for rounding.
    const int x = static_cast<int>(i) * swatchSize + swatchSize / 2;
    EXPECT_LE(picture->distance(x, height / 2, c.r, c.g, c.b), 1);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvenor::testing
