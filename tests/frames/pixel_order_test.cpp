// Every 32-bit RGB order and every orientation a picture may arrive in, turned into the upright
// B, G, R, X bytes the converter reads.

#include "frames/pixel_order.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "hwy/targets.h"
#include "turned_picture.h"

namespace talvenor::platform::frames {
namespace {

using testing::Pixels;

// A distinct colour per pixel.
Pixels uprightPicture(int width, int height) {
  Pixels picture{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      picture.pixels.push_back(static_cast<std::uint32_t>(
          (10 + x + 7 * y) % 256 | ((100 + 3 * x + y) % 256) << 8 | ((200 + x * y) % 256) << 16));
    }
  }
  return picture;
}

const struct {
  const char* description;
  ByteOrder order;
} orders[] = {
    {"B, G, R, X", {0, 1, 2}},
    {"R, G, B, X", {2, 1, 0}},
    {"X, B, G, R", {1, 2, 3}},
    {"X, R, G, B", {3, 2, 1}},
};

// On every instruction set the kernel is built for, the scalar one included.
class TurnKernel : public ::testing::TestWithParam<std::int64_t> {
 protected:
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

TEST_P(TurnKernel, EveryOrderAndOrientationBecomesUprightBgrx) {
  // Odd and even sides, narrower and wider than the kernels' blocks of four.
  const struct {
    int width;
    int height;
    int first;  // the upright rows turned: the others stay as they were
    int end;
  } sizes[] = {{3, 4, 1, 3}, {9, 6, 0, 6}, {17, 13, 2, 11}, {8, 8, 4, 8}};
  for (const auto& size : sizes) {
    const Pixels upright = uprightPicture(size.width, size.height);
    for (const Orientation orientation : allOrientations) {
      const Pixels turned = testing::stored(upright, orientation);
      for (const auto& c : orders) {
        SCOPED_TRACE(std::to_string(size.width) + "x" + std::to_string(size.height) + ", " +
                     testing::nameOf(orientation) + ", " + c.description);
        const std::size_t inStride = std::size_t{4} * turned.width + 8;  // rows with padding
        const std::vector<std::uint8_t> in = testing::bytesOf(turned, c.order, inStride, 0x77);
        const std::size_t outStride = std::size_t{4} * size.width + 4;
        const int rows = size.end - size.first;
        for (const auto turn : {&turnRows, &turnRowsReference}) {
          std::vector<std::uint8_t> out(outStride * (rows + 1), 0);
          turn(in.data(), inStride, c.order, orientation, size.width, size.height, size.first,
               size.end, out.data(), outStride);
          for (int y = 0; y < rows; ++y) {
            for (int x = 0; x < size.width; ++x) {
              const std::uint32_t expected = upright.at(x, size.first + y);
              const std::uint8_t* pixel =
                  &out[static_cast<std::size_t>(y) * outStride + 4 * static_cast<std::size_t>(x)];
              ASSERT_EQ(pixel[0], static_cast<std::uint8_t>(expected))
                  << "blue at " << x << "," << y;
              ASSERT_EQ(pixel[1], static_cast<std::uint8_t>(expected >> 8))
                  << "green at " << x << "," << y;
              ASSERT_EQ(pixel[2], static_cast<std::uint8_t>(expected >> 16))
                  << "red at " << x << "," << y;
            }
            // The row padding, and the row after the last, untouched.
            for (std::size_t byte = std::size_t{4} * size.width; byte < outStride; ++byte) {
              ASSERT_EQ(out[static_cast<std::size_t>(y) * outStride + byte], 0) << "padding";
            }
          }
          for (std::size_t byte = 0; byte < outStride; ++byte) {
            ASSERT_EQ(out[static_cast<std::size_t>(rows) * outStride + byte], 0) << "row after";
          }
        }
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(EveryTarget, TurnKernel,
                         ::testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const ::testing::TestParamInfo<std::int64_t>& target) {
                           return std::string(hwy::TargetName(target.param));
                         });

TEST(PixelOrder, OnlyBgrxIsReadAsItIs) {
  EXPECT_TRUE((ByteOrder{0, 1, 2}.direct()));
  EXPECT_FALSE((ByteOrder{2, 1, 0}.direct()));
  EXPECT_FALSE((ByteOrder{1, 2, 3}.direct()));
  EXPECT_FALSE((ByteOrder{3, 2, 1}.direct()));
}

// Upside-down rows (a copy with its bottom row first) of a turned picture are one orientation.
TEST(PixelOrder, AnUpsideDownCopyOfATurnedPictureIsOneOrientation) {
  const Pixels upright = uprightPicture(5, 3);
  for (const Orientation orientation : allOrientations) {
    SCOPED_TRACE(testing::nameOf(orientation));
    Pixels inRows = testing::stored(upright, orientation);
    Pixels upsideDown = inRows;
    for (int y = 0; y < inRows.height; ++y) {
      for (int x = 0; x < inRows.width; ++x) {
        upsideDown.pixels[static_cast<std::size_t>(y) * inRows.width + x] =
            inRows.at(x, inRows.height - 1 - y);
      }
    }
    const Pixels expected =
        testing::stored(upright, combined(orientation, Orientation::flipped180));
    EXPECT_EQ(upsideDown.pixels, expected.pixels);
    EXPECT_EQ(upsideDown.width, expected.width);
  }
}

}  // namespace
}  // namespace talvenor::platform::frames
