// The frame counter must survive what a capture does to a picture (BT.709 video-range NV12,
// scaling down by up to three, letterboxing) and must not read as a valid counter when the
// capture mixed two paints.

#include "frame_marker.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::bench {
namespace {

TEST(MarkerCodec, EveryCounterReadsBack) {
  for (std::uint32_t counter = 0; counter <= 0xffff; ++counter) {
    const auto decoded = decodeMarker(markerBits(static_cast<std::uint16_t>(counter)));
    ASSERT_TRUE(decoded.has_value()) << counter;
    ASSERT_EQ(*decoded, counter);
  }
}

// A capture that blends two paints flips some blocks; up to three flips are always caught.
TEST(MarkerCodec, OneTwoOrThreeWrongBlocksNeverRead) {
  for (std::uint32_t counter = 0; counter <= 0xffff; counter += 97) {
    const MarkerBits good = markerBits(static_cast<std::uint16_t>(counter));
    for (int a = 0; a < kMarkerBlocks; ++a) {
      for (int b = a; b < kMarkerBlocks; ++b) {
        for (int c = b; c < kMarkerBlocks; ++c) {
          MarkerBits bad = good;
          bad[a] = !bad[a];
          if (b != a) bad[b] = !bad[b];
          if (c != b) bad[c] = !bad[c];
          ASSERT_FALSE(decodeMarker(bad).has_value())
              << "counter " << counter << ", blocks " << a << " " << b << " " << c;
        }
      }
    }
  }
}

// A screen as 0x00RRGGBB words: colour bars like the test picture's, the counter rows and the
// colour patches.
std::vector<std::uint32_t> paintScreen(int width, int height, std::uint16_t counter) {
  std::vector<std::uint32_t> screen(static_cast<std::size_t>(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const auto t = static_cast<std::uint32_t>((x + y + counter * 7) % 256);
      screen[static_cast<std::size_t>(y) * width + x] = t << 16 | (255 - t) << 8 | (t * 3 % 256);
    }
  }
  auto fill = [&](const Rect& r, std::uint32_t colour) {
    for (int y = r.y; y < r.y + r.height; ++y) {
      for (int x = r.x; x < r.x + r.width; ++x) {
        screen[static_cast<std::size_t>(y) * width + x] = colour;
      }
    }
  };
  const MarkerBits bits = markerBits(counter);
  for (const auto row : {MarkerRow::top, MarkerRow::bottom}) {
    for (int i = 0; i < kMarkerBlocks; ++i) {
      fill(markerBlock(row, i, width, height), bits[i] ? 0xffffff : 0x000000);
    }
  }
  for (const Patch patch : kPatches) fill(patchRect(patch, width, height), patchColour(patch));
  return screen;
}

struct SwsDeleter {
  void operator()(SwsContext* c) const noexcept { sws_freeContext(c); }
};

// The screen scaled to fit a frame of `width` x `height`, centred on video black, as NV12 with
// BT.709 video-range levels; returns the luma plane.
std::vector<std::uint8_t> captureLuma(const std::vector<std::uint32_t>& screen, int screenWidth,
                                      int screenHeight, int width, int height) {
  const double scale = std::min(static_cast<double>(width) / screenWidth,
                                static_cast<double>(height) / screenHeight);
  const int pictureWidth = static_cast<int>(screenWidth * scale) & ~1;
  const int pictureHeight = static_cast<int>(screenHeight * scale) & ~1;
  const int left = (width - pictureWidth) / 2 & ~1;
  const int top = (height - pictureHeight) / 2 & ~1;

  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height, 16);
  std::vector<std::uint8_t> chroma(static_cast<std::size_t>(width) * height / 2, 128);
  const std::unique_ptr<SwsContext, SwsDeleter> context{
      sws_getContext(screenWidth, screenHeight, AV_PIX_FMT_BGR0, pictureWidth, pictureHeight,
                     AV_PIX_FMT_NV12, SWS_AREA, nullptr, nullptr, nullptr)};
  EXPECT_NE(context, nullptr);
  if (!context) return luma;
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  sws_setColorspaceDetails(context.get(), bt709, /*srcRange=*/1, bt709, /*dstRange=*/0, 0, 1 << 16,
                           1 << 16);
  const std::uint8_t* source[] = {reinterpret_cast<const std::uint8_t*>(screen.data())};
  const int sourceStride[] = {screenWidth * 4};
  std::uint8_t* destination[] = {luma.data() + static_cast<std::size_t>(top) * width + left,
                                 chroma.data() + static_cast<std::size_t>(top / 2) * width + left};
  const int destinationStride[] = {width, width};
  sws_scale(context.get(), source, sourceStride, 0, screenHeight, destination, destinationStride);
  return luma;
}

enum class Mix {
  none,   // one paint
  blend,  // every pixel half one paint, half the next
  tear,   // the top half from one paint, the bottom half from the next
  black,  // no picture at all: a black screen
  white,
};

struct DecodeCase {
  std::string description;
  int screenWidth;
  int screenHeight;
  int width;
  int height;
  Mix mix;
  MarkStatus status;
};

TEST(MarkerDecode, ThroughCaptureOfTheScreen) {
  const DecodeCase cases[] = {
      {"same size", 1920, 1080, 1920, 1080, Mix::none, MarkStatus::ok},
      {"3840x2160 down to 1280x720", 3840, 2160, 1280, 720, Mix::none, MarkStatus::ok},
      {"1920x1080 down to 1280x720", 1920, 1080, 1280, 720, Mix::none, MarkStatus::ok},
      {"3840x2160 to 1920x1080", 3840, 2160, 1920, 1080, Mix::none, MarkStatus::ok},
      {"letterboxed into 1280x1024", 1920, 1080, 1280, 1024, Mix::none, MarkStatus::ok},
      {"pillarboxed portrait screen", 1080, 1920, 1280, 720, Mix::none, MarkStatus::ok},
      {"1366x768, whose size the block does not divide", 1366, 768, 1366, 768, Mix::none,
       MarkStatus::ok},
      {"two paints blended", 1920, 1080, 1280, 720, Mix::blend, MarkStatus::blended},
      {"torn between two paints", 3840, 2160, 1920, 1080, Mix::tear, MarkStatus::torn},
      {"black screen", 1920, 1080, 1920, 1080, Mix::black, MarkStatus::unreadable},
      {"white screen", 1920, 1080, 1920, 1080, Mix::white, MarkStatus::unreadable},
  };
  constexpr std::uint16_t kCounter = 0x7fff;  // the next paint changes every counter bit
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::uint32_t> screen = paintScreen(c.screenWidth, c.screenHeight, kCounter);
    const std::vector<std::uint32_t> next =
        paintScreen(c.screenWidth, c.screenHeight, kCounter + 1);
    for (std::size_t i = 0; i < screen.size(); ++i) {
      switch (c.mix) {
        case Mix::none:
          break;
        case Mix::blend:
          // Per channel: the mean of the two paints.
          screen[i] = ((screen[i] >> 1) & 0x7f7f7f) + ((next[i] >> 1) & 0x7f7f7f);
          break;
        case Mix::tear:
          if (i >= screen.size() / 2) screen[i] = next[i];
          break;
        case Mix::black:
          screen[i] = 0x000000;
          break;
        case Mix::white:
          screen[i] = 0xffffff;
          break;
      }
    }
    const std::vector<std::uint8_t> luma =
        captureLuma(screen, c.screenWidth, c.screenHeight, c.width, c.height);
    const MarkLayout layout(c.width, c.height, c.screenWidth, c.screenHeight);
    const Decoded decoded = decodeFrame(layout, luma.data());
    EXPECT_EQ(statusName(decoded.status), std::string(statusName(c.status)));
    if (c.status == MarkStatus::ok || c.status == MarkStatus::torn) {
      EXPECT_EQ(decoded.counter, kCounter);
    }
  }
}

}  // namespace
}  // namespace talvenor::bench
