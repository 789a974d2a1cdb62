// The wl_shm formats a compositor may copy in, and where each puts B, G and R.

#include <gtest/gtest.h>
#include <wayland-client-protocol.h>

#include <array>

#include "backends/wayland/screencopy/shm_formats.h"

namespace talvenor::testing {
namespace {

namespace wl = platform::wayland;

// Checks the byte offsets that shmFormatOf reports against a table written out by hand. wl_shm
// names a 32-bit little-endian pixel from its highest bits down, so memory holds the letters in
// reverse: XRGB8888 is B, G, R, X.
TEST(WaylandPixelOrder, EachRgbFormatPutsItsChannelsWhereItsNameSays) {
  const struct {
    const char* description;
    std::uint32_t format;
    std::array<char, 4> layout;  // what each memory byte holds, first byte first
  } cases[] = {
      {"XRGB8888", WL_SHM_FORMAT_XRGB8888, {'B', 'G', 'R', 'X'}},
      {"ARGB8888", WL_SHM_FORMAT_ARGB8888, {'B', 'G', 'R', 'A'}},
      {"XBGR8888", WL_SHM_FORMAT_XBGR8888, {'R', 'G', 'B', 'X'}},
      {"ABGR8888", WL_SHM_FORMAT_ABGR8888, {'R', 'G', 'B', 'A'}},
      {"RGBX8888", WL_SHM_FORMAT_RGBX8888, {'X', 'B', 'G', 'R'}},
      {"RGBA8888", WL_SHM_FORMAT_RGBA8888, {'A', 'B', 'G', 'R'}},
      {"BGRX8888", WL_SHM_FORMAT_BGRX8888, {'X', 'R', 'G', 'B'}},
      {"BGRA8888", WL_SHM_FORMAT_BGRA8888, {'A', 'R', 'G', 'B'}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const wl::ShmFormat* known = wl::shmFormatOf(c.format);
    // Fatal, since the lines below dereference the pointer; the remaining cases then do not run.
    ASSERT_NE(known, nullptr);
    EXPECT_EQ(known->format, c.format);
    // Each offset indexes the layout: for RGBX8888, blue must be 1, as layout[1] is 'B'.
    EXPECT_EQ(c.layout[static_cast<std::size_t>(known->order.blue)], 'B');
    EXPECT_EQ(c.layout[static_cast<std::size_t>(known->order.green)], 'G');
    EXPECT_EQ(c.layout[static_cast<std::size_t>(known->order.red)], 'R');
    // True for XRGB8888 and ARGB8888 alone; the fourth byte does not count.
    EXPECT_EQ(known->order.direct(),
              c.layout[0] == 'B' && c.layout[1] == 'G' && c.layout[2] == 'R');
  }
}

TEST(WaylandPixelOrder, OtherFormatsAreRefused) {
  // Green straddles two bytes here, so no single byte offset could describe it.
  EXPECT_EQ(wl::shmFormatOf(WL_SHM_FORMAT_RGB565), nullptr);
  EXPECT_EQ(wl::shmFormatOf(WL_SHM_FORMAT_XRGB2101010), nullptr);
}

}  // namespace
}  // namespace talvenor::testing
