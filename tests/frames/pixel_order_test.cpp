// Every 32-bit RGB order a picture may arrive in, turned into the B, G, R, X bytes the converter
// reads, the right way up.

#include "platform/frames/pixel_order.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace talvenor::platform::frames {
namespace {

constexpr int width = 3;
constexpr int height = 4;

// A distinct colour per pixel.
std::array<std::uint8_t, 3> rgbAt(int x, int y) {
  return {static_cast<std::uint8_t>(10 + x + 4 * y), static_cast<std::uint8_t>(100 + x + 4 * y),
          static_cast<std::uint8_t>(200 + x + 4 * y)};
}

TEST(PixelOrder, EveryOrderBecomesBgrxTheRightWayUp) {
  const struct {
    const char* description;
    ByteOrder order;
    std::array<int, 4> layout;  // what each memory byte holds: 0 R, 1 G, 2 B, 3 the fourth
  } cases[] = {
      {"B, G, R, X", {0, 1, 2}, {2, 1, 0, 3}},
      {"R, G, B, X", {2, 1, 0}, {0, 1, 2, 3}},
      {"X, B, G, R", {1, 2, 3}, {3, 2, 1, 0}},
      {"X, R, G, B", {3, 2, 1}, {3, 0, 1, 2}},
  };
  constexpr std::size_t inStride = width * 4 + 4;  // rows with padding
  for (const auto& c : cases) {
    for (const bool inverted : {false, true}) {
      SCOPED_TRACE(std::string(c.description) + (inverted ? ", upside down" : ""));
      std::vector<std::uint8_t> in(inStride * height);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const auto rgb = rgbAt(x, inverted ? height - 1 - y : y);
          for (int byte = 0; byte < 4; ++byte) {
            const int channel = c.layout[static_cast<std::size_t>(byte)];
            in[static_cast<std::size_t>(y) * inStride + static_cast<std::size_t>(x) * 4 +
               static_cast<std::size_t>(byte)] =
                channel == 3 ? 0x77 : rgb[static_cast<std::size_t>(channel)];
          }
        }
      }
      std::vector<std::uint8_t> out(width * 4 * height, 0);
      // Rows 1 and 2 only: the others stay as they were.
      reorderRows(in.data(), inStride, c.order, inverted, width, height, 1, 3, out.data(),
                  width * 4);
      for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
          const std::uint8_t* pixel = &out[static_cast<std::size_t>(y * width + x) * 4];
          if (y == 0 || y == 3) {
            EXPECT_EQ(pixel[0] | pixel[1] | pixel[2], 0) << "row " << y << " was written";
            continue;
          }
          const auto rgb = rgbAt(x, y);
          EXPECT_EQ(pixel[0], rgb[2]) << "blue at " << x << "," << y;
          EXPECT_EQ(pixel[1], rgb[1]) << "green at " << x << "," << y;
          EXPECT_EQ(pixel[2], rgb[0]) << "red at " << x << "," << y;
        }
      }
    }
  }
}

TEST(PixelOrder, OnlyBgrxIsReadAsItIs) {
  EXPECT_TRUE((ByteOrder{0, 1, 2}.direct()));
  EXPECT_FALSE((ByteOrder{2, 1, 0}.direct()));
  EXPECT_FALSE((ByteOrder{1, 2, 3}.direct()));
  EXPECT_FALSE((ByteOrder{3, 2, 1}.direct()));
}

}  // namespace
}  // namespace talvenor::platform::frames
