// convertBgrxToNv12 for the best instruction set of the running CPU, and its scalar reference.

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes this path again for each further target; the plain include below it
// then compiles the kernel for the baseline one.
#define HWY_TARGET_INCLUDE "platform/x11/convert/bgrx_to_nv12-inl.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "platform/x11/convert/bgrx_to_nv12-inl.h"
#include "platform/x11/convert/bt709.h"
#include "platform/x11/convert/frame_converter.h"

namespace talvenor::platform::x11 {

// Builds the table of the kernel's per-target versions that the dispatch below picks from by CPU.
HWY_EXPORT(convertBgrxToNv12Rows);

void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height) {
  // The kernel casts width to size_t, so a negative one would look huge and get past its test for
  // narrow rows.
  if (width <= 0 || height <= 0) return;
  HWY_DYNAMIC_DISPATCH(convertBgrxToNv12Rows)
  (bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height);
}

void convertBgrxToNv12Reference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height) {
  // Only whole pairs are converted: with 5 rows, y takes 0 and 2, and row 4 is left out. Columns
  // work the same way.
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y) * bgrxStride;
    const std::uint8_t* bottom = top + bgrxStride;
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    std::uint8_t* lumaBottom = lumaTop + lumaStride;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    for (int x = 0; x + 1 < width; x += 2) {
      // Top left, top right, bottom left, bottom right; within each pixel byte 0 is blue, 1 green
      // and 2 red.
      const std::uint8_t* p[4] = {top + 4 * x, top + 4 * x + 4, bottom + 4 * x, bottom + 4 * x + 4};
      lumaTop[x] = bt709::luma(p[0][2], p[0][1], p[0][0]);
      lumaTop[x + 1] = bt709::luma(p[1][2], p[1][1], p[1][0]);
      lumaBottom[x] = bt709::luma(p[2][2], p[2][1], p[2][0]);
      lumaBottom[x + 1] = bt709::luma(p[3][2], p[3][1], p[3][0]);
      // Sums of four bytes, at most 1020, are passed on undivided so that no bits are lost before
      // the chroma formula.
      const std::uint32_t sumB = p[0][0] + p[1][0] + p[2][0] + p[3][0];
      const std::uint32_t sumG = p[0][1] + p[1][1] + p[2][1] + p[3][1];
      const std::uint32_t sumR = p[0][2] + p[1][2] + p[2][2] + p[3][2];
      // One byte pair serves two columns, so x is also the chroma offset: columns 2 and 3 share
      // bytes 2 and 3.
      chromaRow[x] = bt709::cb(sumR, sumG, sumB);
      chromaRow[x + 1] = bt709::cr(sumR, sumG, sumB);
    }
  }
}

}  // namespace talvenor::platform::x11
