// Every 32-bit RGB order a compositor may copy in, turned into the B, G, R, X bytes the converter
// reads, the right way up.

#include "platform/wayland/pixel_order.h"

#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <array>
#include <vector>

namespace talvenor::testing {
namespace {

namespace wl = platform::wayland;

constexpr int width = 3;
constexpr int height = 4;

// A distinct colour per pixel.
std::array<std::uint8_t, 3> rgbAt(int x, int y) {
  return {static_cast<std::uint8_t>(10 + x + 4 * y), static_cast<std::uint8_t>(100 + x + 4 * y),
          static_cast<std::uint8_t>(200 + x + 4 * y)};
}

TEST(WaylandPixelOrder, EveryOrderBecomesBgrxTheRightWayUp) {
  // Each format's four bytes in memory for R, G, B and a fourth channel A (0x77).
  const struct {
    const char* description;
    std::uint32_t format;
    std::array<int, 4> layout;  // what each memory byte holds: 0 R, 1 G, 2 B, 3 A or X
  } cases[] = {
      {"XRGB8888", WL_SHM_FORMAT_XRGB8888, {2, 1, 0, 3}},
      {"ARGB8888", WL_SHM_FORMAT_ARGB8888, {2, 1, 0, 3}},
      {"XBGR8888", WL_SHM_FORMAT_XBGR8888, {0, 1, 2, 3}},
      {"ABGR8888", WL_SHM_FORMAT_ABGR8888, {0, 1, 2, 3}},
      {"RGBX8888", WL_SHM_FORMAT_RGBX8888, {3, 2, 1, 0}},
      {"RGBA8888", WL_SHM_FORMAT_RGBA8888, {3, 2, 1, 0}},
      {"BGRX8888", WL_SHM_FORMAT_BGRX8888, {3, 0, 1, 2}},
      {"BGRA8888", WL_SHM_FORMAT_BGRA8888, {3, 0, 1, 2}},
  };
  constexpr std::size_t inStride = width * 4 + 4;  // rows with padding
  for (const auto& c : cases) {
    for (const bool inverted : {false, true}) {
      SCOPED_TRACE(std::string(c.description) + (inverted ? ", upside down" : ""));
      const wl::ByteOrder* order = wl::byteOrderOf(c.format);
      ASSERT_NE(order, nullptr);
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
      wl::reorderRows(in.data(), inStride, *order, inverted, width, height, 1, 3, out.data(),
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

TEST(WaylandPixelOrder, OtherFormatsAreRefused) {
  EXPECT_EQ(wl::byteOrderOf(WL_SHM_FORMAT_RGB565), nullptr);
  EXPECT_EQ(wl::byteOrderOf(WL_SHM_FORMAT_XRGB2101010), nullptr);
}

}  // namespace
}  // namespace talvenor::testing
