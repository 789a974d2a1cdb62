// convertBgrxToNv12 for the best instruction set of the running CPU, and its scalar reference.

#undef HWY_TARGET_INCLUDE
// Highway's foreach_target.h includes the file named here again for each extra target it builds.
// It names the kernel header rather than this .cpp, so the kernels are compiled per target while
// the functions below are compiled once.
#define HWY_TARGET_INCLUDE "frames/bgrx_to_nv12-inl.h"
// Highway's per-target pass reads the kernels after it, so it comes first.
// clang-format off
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "frames/bgrx_to_nv12-inl.h"
// clang-format on
#include "frames/bt709.h"
#include "frames/frame_converter.h"

namespace talvenor::platform::frames {

// HWY_EXPORT builds the table of per-target kernel pointers that HWY_DYNAMIC_DISPATCH looks up
// below, so each kernel needs its export ahead of its first dispatch, in the namespace that
// encloses the per-target ones.
HWY_EXPORT(convertBgrxToNv12Rows);
HWY_EXPORT(convertBgrxToNv12HalvedRows);
HWY_EXPORT(convertBgrxToNv12TwoThirdsRows);
HWY_EXPORT(convertBgrxToNv12ThirdsRows);

// Forwards with a default RowsAfter; the size check happens in the overload it calls.
void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height) {
  convertBgrxToNv12(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height,
                    RowsAfter{});
}

void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height, RowsAfter after) {
  // Sizes of zero or less end here, so the kernels can count on at least one row and column.
  // FrameConverter can ask for 0 rows: a last band shorter than its alignment gives rowCount /
  // alignment * 2 = 0.
  if (width <= 0 || height <= 0) return;
  // The macro yields the kernel pointer chosen for the running CPU, and the parentheses on the
  // next line are the call itself.
  HWY_DYNAMIC_DISPATCH(convertBgrxToNv12Rows)
  (bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height, after.first,
   after.stride);
}

void convertBgrxToNv12Halved(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height) {
  convertBgrxToNv12Halved(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height,
                          RowsAfter{});
}

// width and height are the output size, here and in the other scaling functions. The source must
// hold twice as many columns and rows: 960x540 reads 1920x1080.
void convertBgrxToNv12Halved(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height, RowsAfter after) {
  if (width <= 0 || height <= 0) return;
  HWY_DYNAMIC_DISPATCH(convertBgrxToNv12HalvedRows)
  (bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height, after.first,
   after.stride);
}

// The source is one and a half times the output each way, so 1280x720 reads 1920x1080. Output
// pairs map to source triples, which is why FrameConverter feeds this path bands of three rows.
void convertBgrxToNv12TwoThirds(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height) {
  if (width <= 0 || height <= 0) return;
  HWY_DYNAMIC_DISPATCH(convertBgrxToNv12TwoThirdsRows)
  (bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height);
}

// The source is three times the output each way: 640x360 reads 1920x1080.
void convertBgrxToNv12Thirds(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height) {
  if (width <= 0 || height <= 0) return;
  HWY_DYNAMIC_DISPATCH(convertBgrxToNv12ThirdsRows)
  (bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width, height);
}

// Works in 2x2 blocks: four luma values from the single pixels, then one Cb, Cr pair from the
// block's sums. With an odd width or height the last column or row is left unwritten; a width of 5
// writes columns 0 to 3.
void convertBgrxToNv12Reference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height) {
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y) * bgrxStride;
    const std::uint8_t* bottom = top + bgrxStride;
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    std::uint8_t* lumaBottom = lumaTop + lumaStride;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    for (int x = 0; x + 1 < width; x += 2) {
      const int at = 4 * x;  // bytes into both rows
      // Bytes 0, 1 and 2 of a pixel are B, G and R, hence the reversed indices in the luma calls;
      // the fourth byte is not read.
      const std::uint8_t* p[4] = {top + at, top + at + 4, bottom + at, bottom + at + 4};
      lumaTop[x] = bt709::luma(p[0][2], p[0][1], p[0][0]);
      lumaTop[x + 1] = bt709::luma(p[1][2], p[1][1], p[1][0]);
      lumaBottom[x] = bt709::luma(p[2][2], p[2][1], p[2][0]);
      lumaBottom[x + 1] = bt709::luma(p[3][2], p[3][1], p[3][0]);
      // The sums go to the formula undivided, as its shift includes the division by 4. Four white
      // pixels give 1020 in each channel, and Cb comes out as 32894 >> 8 = 128.
      const std::uint32_t sumB = p[0][0] + p[1][0] + p[2][0] + p[3][0];
      const std::uint32_t sumG = p[0][1] + p[1][1] + p[2][1] + p[3][1];
      const std::uint32_t sumR = p[0][2] + p[1][2] + p[2][2] + p[3][2];
      chromaRow[x] = bt709::cb(sumR, sumG, sumB);
      chromaRow[x + 1] = bt709::cr(sumR, sumG, sumB);
    }
  }
}

namespace {

// R, G and B summed over the 2x2 source block of one output pixel.
struct BlockSums {
  // Unsigned 32 bits matter, as the sums end up in products such as 65280 * 40254, which exceeds a
  // signed int. The functions below also gather weighted 3x3 sums and whole chroma blocks in this
  // type.
  std::uint32_t r = 0;
  std::uint32_t g = 0;
  std::uint32_t b = 0;
};

// x and y are output coordinates. One output pixel spans two source pixels, or 8 bytes, so x = 3
// starts at byte 24 and reads source pixels 6 and 7 of rows 2y and 2y + 1.
BlockSums blockSums(const std::uint8_t* bgrx, std::size_t bgrxStride, int x, int y) {
  BlockSums sums;
  for (int row = 0; row < 2; ++row) {
    const std::uint8_t* p =
        bgrx + static_cast<std::size_t>(2 * y + row) * bgrxStride + static_cast<std::size_t>(8 * x);
    sums.b += p[0] + p[4];
    sums.g += p[1] + p[5];
    sums.r += p[2] + p[6];
  }
  return sums;
}

}  // namespace

void convertBgrxToNv12HalvedReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                      std::uint8_t* luma, std::size_t lumaStride,
                                      std::uint8_t* chroma, std::size_t chromaStride, int width,
                                      int height) {
  constexpr int lumaShift = bt709::halvedLumaSumShift;
  for (int y = 0; y + 1 < height; y += 2) {
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    for (int x = 0; x + 1 < width; x += 2) {
      BlockSums chromaSums;
      // i walks the four output pixels sharing one chroma pair, left to right and then down: i = 2
      // is column x, row y + 1.
      for (int i = 0; i < 4; ++i) {
        const int outX = x + i % 2, outY = y + i / 2;
        const BlockSums s = blockSums(bgrx, bgrxStride, outX, outY);
        // Shifting by 6 turns the sum of four into the average times 256: four values of 200 sum
        // to 800, and 800 << 6 = 51200 = 200 * 256.
        luma[static_cast<std::size_t>(outY) * lumaStride + outX] =
            bt709::lumaOfShifted(s.r << lumaShift, s.g << lumaShift, s.b << lumaShift);
        chromaSums.r += s.r;
        chromaSums.g += s.g;
        chromaSums.b += s.b;
      }
      // The shift must be passed: these sums cover 16 source pixels, so up to 4080 << 4 = 65280
      // fits 16 bits, while the default shift of 6 would not.
      chromaRow[x] =
          bt709::cb(chromaSums.r, chromaSums.g, chromaSums.b, bt709::halvedChromaSumShift);
      chromaRow[x + 1] =
          bt709::cr(chromaSums.r, chromaSums.g, chromaSums.b, bt709::halvedChromaSumShift);
    }
  }
}

void convertBgrxToNv12TwoThirdsReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                         std::uint8_t* luma, std::size_t lumaStride,
                                         std::uint8_t* chroma, std::size_t chromaStride, int width,
                                         int height) {
  // Weights of the three source columns (or rows) of a triple for its first and second output.
  constexpr std::uint32_t weights[2][3] = {{2, 1, 0}, {0, 1, 2}};
  constexpr int lumaShift = bt709::ninthsLumaSumShift;
  constexpr int chromaShift = bt709::ninthsChromaSumShift;
  for (int y = 0; y + 1 < height; y += 2) {
    // Dividing before multiplying turns an output row pair into its source triple: y = 4 starts at
    // source row 6.
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y / 2 * 3) * bgrxStride;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    for (int x = 0; x + 1 < width; x += 2) {
      BlockSums chromaSums;
      for (int i = 0; i < 4; ++i) {
        const int across = i % 2, down = i / 2;
        BlockSums s;
        for (int row = 0; row < 3; ++row) {
          for (int column = 0; column < 3; ++column) {
            // The middle row and column count towards both outputs. The first output pixel weighs
            // its corner 2 * 2 = 4, the two neighbours 2 each and the centre 1, 9 in total.
            const std::uint32_t w = weights[down][row] * weights[across][column];
            const std::uint8_t* p = top + static_cast<std::size_t>(row) * bgrxStride +
                                    4 * static_cast<std::size_t>(x / 2 * 3 + column);
            s.b += w * p[0];
            s.g += w * p[1];
            s.r += w * p[2];
          }
        }
        // A full channel sums to 9 * 255 = 2295, and 2295 << 4 = 36720 becomes 65278, just under
        // 255 * 256. One more bit of shift would pass 16 bits.
        luma[static_cast<std::size_t>(y + down) * lumaStride + x + across] = bt709::lumaOfShifted(
            bt709::ninthsToShifted(s.r << lumaShift), bt709::ninthsToShifted(s.g << lumaShift),
            bt709::ninthsToShifted(s.b << lumaShift));
        chromaSums.r += s.r;
        chromaSums.g += s.g;
        chromaSums.b += s.b;
      }
      // Four outputs of weight 9 reach 9180, and 9180 << 2 is again 36720, so the same division by
      // nine serves chroma.
      const std::uint32_t r = bt709::ninthsToShifted(chromaSums.r << chromaShift);
      const std::uint32_t g = bt709::ninthsToShifted(chromaSums.g << chromaShift);
      const std::uint32_t b = bt709::ninthsToShifted(chromaSums.b << chromaShift);
      // The values are already averages times 256, so the default shift must be overridden with 0.
      chromaRow[x] = bt709::cb(r, g, b, /*shift=*/0);
      chromaRow[x + 1] = bt709::cr(r, g, b, /*shift=*/0);
    }
  }
}

// Same steps as the two-thirds reference, but each output pixel has its own 3x3 source block with
// equal weights, so blocks don't overlap and a chroma pair averages 6x6 pixels.
void convertBgrxToNv12ThirdsReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                      std::uint8_t* luma, std::size_t lumaStride,
                                      std::uint8_t* chroma, std::size_t chromaStride, int width,
                                      int height) {
  constexpr int lumaShift = bt709::ninthsLumaSumShift;
  constexpr int chromaShift = bt709::ninthsChromaSumShift;
  for (int y = 0; y + 1 < height; y += 2) {
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    for (int x = 0; x + 1 < width; x += 2) {
      BlockSums chromaSums;
      for (int i = 0; i < 4; ++i) {
        const int outX = x + i % 2, outY = y + i / 2;
        BlockSums s;
        for (int row = 0; row < 3; ++row) {
          // Three source pixels take 12 bytes: outX = 2 starts at byte 24, source pixel 6.
          const std::uint8_t* p = bgrx + static_cast<std::size_t>(3 * outY + row) * bgrxStride +
                                  static_cast<std::size_t>(12 * outX);
          for (int column = 0; column < 3; ++column, p += 4) {
            s.b += p[0];
            s.g += p[1];
            s.r += p[2];
          }
        }
        luma[static_cast<std::size_t>(outY) * lumaStride + outX] = bt709::lumaOfShifted(
            bt709::ninthsToShifted(s.r << lumaShift), bt709::ninthsToShifted(s.g << lumaShift),
            bt709::ninthsToShifted(s.b << lumaShift));
        // Chroma adds up the raw sums, not the luma inputs, so the truncation in ninthsToShifted
        // happens once per channel.
        chromaSums.r += s.r;
        chromaSums.g += s.g;
        chromaSums.b += s.b;
      }
      const std::uint32_t r = bt709::ninthsToShifted(chromaSums.r << chromaShift);
      const std::uint32_t g = bt709::ninthsToShifted(chromaSums.g << chromaShift);
      const std::uint32_t b = bt709::ninthsToShifted(chromaSums.b << chromaShift);
      chromaRow[x] = bt709::cb(r, g, b, /*shift=*/0);
      chromaRow[x + 1] = bt709::cr(r, g, b, /*shift=*/0);
    }
  }
}

}  // namespace talvenor::platform::frames
