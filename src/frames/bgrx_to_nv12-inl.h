// The vector kernel of convertBgrxToNv12. bgrx_to_nv12.cpp compiles it once per instruction set
// (Highway's foreach_target.h), hence the toggling guard instead of #pragma once.

#if defined(TALVENOR_FRAMES_BGRX_TO_NV12_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TALVENOR_FRAMES_BGRX_TO_NV12_INL_H_
#undef TALVENOR_FRAMES_BGRX_TO_NV12_INL_H_
#else
#define TALVENOR_FRAMES_BGRX_TO_NV12_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "frames/bt709.h"
#include "frames/frame_converter.h"
#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace talvenor::platform::frames::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

// One-lane vectors cannot hold the pixel pairs the kernel below works on. Highway falls back to
// this target instead of its 128-bit emulation with GCC before 12.3; the reference serves.
void convertBgrxToNv12Rows(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                           std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                           int width, int height, const std::uint8_t* /*after*/,
                           std::ptrdiff_t /*afterStride*/) {
  convertBgrxToNv12Reference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width,
                             height);
}

void convertBgrxToNv12HalvedRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                 std::size_t chromaStride, int width, int height,
                                 const std::uint8_t* /*after*/, std::ptrdiff_t /*afterStride*/) {
  convertBgrxToNv12HalvedReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width,
                                   height);
}

void convertBgrxToNv12TwoThirdsRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                    std::uint8_t* luma, std::size_t lumaStride,
                                    std::uint8_t* chroma, std::size_t chromaStride, int width,
                                    int height) {
  convertBgrxToNv12TwoThirdsReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride,
                                      width, height);
}

void convertBgrxToNv12ThirdsRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                 std::size_t chromaStride, int width, int height) {
  convertBgrxToNv12ThirdsReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width,
                                   height);
}

#else

using D8 = hn::ScalableTag<std::uint8_t>;
using D16 = hn::Repartition<std::uint16_t, D8>;
using V8 = hn::Vec<D8>;
using V16 = hn::Vec<D16>;

// One channel of a row as 16-bit lanes: the even pixels and the odd pixels of each pair, each
// times 256, ready for MulHigh. Working on evens and odds apart keeps pixels in their bytes.
struct Pairs {
  V16 even;
  V16 odd;
};

HWY_INLINE Pairs pairsOf(V8 channel) {
  const D16 d16;
  const V16 w = hn::BitCast(d16, channel);
  return {hn::ShiftLeft<8>(w), hn::And(w, hn::Set(d16, 0xFF00))};
}

HWY_INLINE V8 lumaOf(const Pairs& r, const Pairs& g, const Pairs& b) {
  const D8 d8;
  const D16 d16;
  const V16 kR = hn::Set(d16, bt709::yR);
  const V16 kG = hn::Set(d16, bt709::yG);
  const V16 kB = hn::Set(d16, bt709::yB);
  const V16 offset = hn::Set(d16, bt709::yOffset);
  const V16 even = hn::Add(hn::Add(hn::MulHigh(r.even, kR), hn::MulHigh(g.even, kG)),
                           hn::Add(hn::MulHigh(b.even, kB), offset));
  const V16 odd = hn::Add(hn::Add(hn::MulHigh(r.odd, kR), hn::MulHigh(g.odd, kG)),
                          hn::Add(hn::MulHigh(b.odd, kB), offset));
  return hn::BitCast(d8, hn::Or(hn::ShiftRight<8>(even), hn::And(odd, hn::Set(d16, 0xFF00))));
}

// The sum of each 2x2 block, shifted left by bt709::chromaSumShift. Halving sums of multiples
// of 256 drops no bits, so rounding averages give the exact sums in three steps.
HWY_INLINE V16 blockSums(const Pairs& top, const Pairs& bottom) {
  static_assert(bt709::chromaSumShift == 6);
  return hn::AverageRound(hn::AverageRound(top.even, top.odd),
                          hn::AverageRound(bottom.even, bottom.odd));
}

// Cb, Cr pairs in the chroma plane's byte order, from shifted block sums.
HWY_INLINE V8 chromaOf(V16 r, V16 g, V16 b) {
  const D8 d8;
  const D16 d16;
  const V16 offset = hn::Set(d16, bt709::cOffset);
  // Positive term first: the 16-bit sums then never go below zero.
  const V16 cb = hn::Sub(hn::Sub(hn::Add(offset, hn::MulHigh(b, hn::Set(d16, bt709::cbB))),
                                 hn::MulHigh(r, hn::Set(d16, bt709::cbR))),
                         hn::MulHigh(g, hn::Set(d16, bt709::cbG)));
  const V16 cr = hn::Sub(hn::Sub(hn::Add(offset, hn::MulHigh(r, hn::Set(d16, bt709::crR))),
                                 hn::MulHigh(g, hn::Set(d16, bt709::crG))),
                         hn::MulHigh(b, hn::Set(d16, bt709::crB)));
  return hn::BitCast(d8, hn::Or(hn::ShiftRight<8>(cb), hn::And(cr, hn::Set(d16, 0xFF00))));
}

struct Rows {
  const std::uint8_t* top;
  const std::uint8_t* bottom;
  std::uint8_t* lumaTop;
  std::uint8_t* lumaBottom;
  std::uint8_t* chroma;
  const std::uint8_t* nextTop;  // the following pair of rows, or null for the last pair
  const std::uint8_t* nextBottom;
};

// Asking for the next pair of rows one pair ahead keeps memory busy while this pair is being
// computed; the hardware prefetcher alone leaves it idle for part of each pair, and a picture
// takes longer to convert.
HWY_INLINE void prefetchNext(const Rows& rows, std::size_t x) {
  if (!rows.nextTop) return;
  constexpr std::size_t cacheLine = 64;
  for (std::size_t offset = 0; offset < 4 * hn::Lanes(D8()); offset += cacheLine) {
    hwy::Prefetch(rows.nextTop + 4 * x + offset);
    hwy::Prefetch(rows.nextBottom + 4 * x + offset);
  }
}

// Converts one vector's worth of pixels, from column x, of a pair of rows.
HWY_INLINE void convertStep(const Rows& rows, std::size_t x) {
  const D8 d8;
  prefetchNext(rows, x);
  V8 b, g, r, unused;
  hn::LoadInterleaved4(d8, rows.top + 4 * x, b, g, r, unused);
  const Pairs rTop = pairsOf(r), gTop = pairsOf(g), bTop = pairsOf(b);
  hn::LoadInterleaved4(d8, rows.bottom + 4 * x, b, g, r, unused);
  const Pairs rBottom = pairsOf(r), gBottom = pairsOf(g), bBottom = pairsOf(b);
  hn::StoreU(lumaOf(rTop, gTop, bTop), d8, rows.lumaTop + x);
  hn::StoreU(lumaOf(rBottom, gBottom, bBottom), d8, rows.lumaBottom + x);
  hn::StoreU(chromaOf(blockSums(rTop, rBottom), blockSums(gTop, gBottom), blockSums(bTop, bBottom)),
             d8, rows.chroma + x);
}

void convertBgrxToNv12Rows(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                           std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                           int width, int height, const std::uint8_t* after,
                           std::ptrdiff_t afterStride) {
  const std::size_t step = hn::Lanes(D8());
  const auto columns = static_cast<std::size_t>(width);
  if (columns < step) {
    convertBgrxToNv12Reference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width,
                               height);
    return;
  }
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y) * bgrxStride;
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    const bool last = y + 3 >= height;
    const Rows rows{top,
                    top + bgrxStride,
                    lumaTop,
                    lumaTop + lumaStride,
                    chroma + static_cast<std::size_t>(y / 2) * chromaStride,
                    last ? after : top + 2 * bgrxStride,
                    last ? (after ? after + afterStride : nullptr) : top + 3 * bgrxStride};
    std::size_t x = 0;
    for (; x + step <= columns; x += step) convertStep(rows, x);
    // A last step that ends at the row's end, overlapping the one before: recomputing a few
    // pixels costs less than a scalar tail, and nothing past the row is read or written.
    if (x < columns) convertStep(rows, columns - step);
  }
}

// ---------------------------------------------------------------------------------------------
// Halving. A step makes one vector of output pixels on two output rows from two vectors of
// source pixels on each of four source rows.

// The R, G and B sums of pixel pairs of one or more rows, one pair per 16-bit lane.
struct Sums {
  V16 r;
  V16 g;
  V16 b;
};

HWY_INLINE V16 pairSums(V8 channel) {
  const D16 d16;
  const V16 w = hn::BitCast(d16, channel);
  return hn::Add(hn::And(w, hn::Set(d16, 0x00FF)), hn::ShiftRight<8>(w));
}

HWY_INLINE Sums pairSumsAt(const std::uint8_t* pixels) {
  const D8 d8;
  V8 b, g, r, unused;
  hn::LoadInterleaved4(d8, pixels, b, g, r, unused);
  return {pairSums(r), pairSums(g), pairSums(b)};
}

HWY_INLINE Sums operator+(const Sums& a, const Sums& b) {
  return {hn::Add(a.r, b.r), hn::Add(a.g, b.g), hn::Add(a.b, b.b)};
}

// Luma in 1/256 code values: the result is each lane's upper byte.
HWY_INLINE V16 lumaOfBlockSums(const Sums& s) {
  const D16 d16;
  constexpr int shift = bt709::halvedLumaSumShift;
  return hn::Add(hn::Add(hn::MulHigh(hn::ShiftLeft<shift>(s.r), hn::Set(d16, bt709::yR)),
                         hn::MulHigh(hn::ShiftLeft<shift>(s.g), hn::Set(d16, bt709::yG))),
                 hn::Add(hn::MulHigh(hn::ShiftLeft<shift>(s.b), hn::Set(d16, bt709::yB)),
                         hn::Set(d16, bt709::yOffset)));
}

// The luma bytes of the output pixels whose 2x2 sums are `first`, then `second`.
HWY_INLINE V8 lumaOfHalves(const Sums& first, const Sums& second) {
  const D8 d8;
  return hn::ConcatOdd(d8, hn::BitCast(d8, lumaOfBlockSums(second)),
                       hn::BitCast(d8, lumaOfBlockSums(first)));
}

// Sums of adjacent lanes, `first`'s in the lower half of the result.
HWY_INLINE V16 adjacentSums(V16 first, V16 second) {
  const D16 d16;
  return hn::Add(hn::ConcatEven(d16, second, first), hn::ConcatOdd(d16, second, first));
}

struct HalvedRows {
  const std::uint8_t* source[4];
  std::uint8_t* lumaTop;
  std::uint8_t* lumaBottom;
  std::uint8_t* chroma;
  const std::uint8_t* next;   // the first of the following four source rows, or null
  std::ptrdiff_t nextStride;  // from one of those to the next
};

// One vector of output pixels, from output column x.
HWY_INLINE void halveStep(const HalvedRows& rows, std::size_t x) {
  const D8 d8;
  const std::size_t lanes = hn::Lanes(d8);
  const std::size_t first = 8 * x, second = first + 4 * lanes;  // in source bytes
  if (rows.next) {
    constexpr std::size_t cacheLine = 64;
    for (int row = 0; row < 4; ++row) {
      const std::uint8_t* ahead = rows.next + row * rows.nextStride + first;
      for (std::size_t offset = 0; offset < 8 * lanes; offset += cacheLine) {
        hwy::Prefetch(ahead + offset);
      }
    }
  }
  const Sums topFirst = pairSumsAt(rows.source[0] + first) + pairSumsAt(rows.source[1] + first);
  const Sums topSecond = pairSumsAt(rows.source[0] + second) + pairSumsAt(rows.source[1] + second);
  const Sums bottomFirst = pairSumsAt(rows.source[2] + first) + pairSumsAt(rows.source[3] + first);
  const Sums bottomSecond =
      pairSumsAt(rows.source[2] + second) + pairSumsAt(rows.source[3] + second);
  hn::StoreU(lumaOfHalves(topFirst, topSecond), d8, rows.lumaTop + x);
  hn::StoreU(lumaOfHalves(bottomFirst, bottomSecond), d8, rows.lumaBottom + x);
  const Sums blockFirst = topFirst + bottomFirst, blockSecond = topSecond + bottomSecond;
  constexpr int shift = bt709::halvedChromaSumShift;
  hn::StoreU(chromaOf(hn::ShiftLeft<shift>(adjacentSums(blockFirst.r, blockSecond.r)),
                      hn::ShiftLeft<shift>(adjacentSums(blockFirst.g, blockSecond.g)),
                      hn::ShiftLeft<shift>(adjacentSums(blockFirst.b, blockSecond.b))),
             d8, rows.chroma + x);
}

void convertBgrxToNv12HalvedRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                 std::size_t chromaStride, int width, int height,
                                 const std::uint8_t* after, std::ptrdiff_t afterStride) {
  const std::size_t step = hn::Lanes(D8());
  const auto columns = static_cast<std::size_t>(width);
  if (columns < step) {
    convertBgrxToNv12HalvedReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride,
                                     width, height);
    return;
  }
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + 2 * static_cast<std::size_t>(y) * bgrxStride;
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    const HalvedRows rows{{top, top + bgrxStride, top + 2 * bgrxStride, top + 3 * bgrxStride},
                          lumaTop,
                          lumaTop + lumaStride,
                          chroma + static_cast<std::size_t>(y / 2) * chromaStride,
                          y + 3 >= height ? after : top + 4 * bgrxStride,
                          y + 3 >= height ? afterStride : static_cast<std::ptrdiff_t>(bgrxStride)};
    std::size_t x = 0;
    for (; x + step <= columns; x += step) halveStep(rows, x);
    // As above, an overlapping last step; columns and step are even, so it starts at a pair.
    if (x < columns) halveStep(rows, columns - step);
  }
}

// ---------------------------------------------------------------------------------------------
// Two thirds. Each group of three source rows is first folded into the two rows of weighted sums
// (2 top + middle, middle + 2 bottom) per channel, in 16-bit lanes, a step's columns at a time;
// then three columns of those give two output pixels and, all four added, one chroma pair.

using DHalf8 = hn::Rebind<std::uint8_t, D16>;

// The scratch rows of one group: the upper and the lower weighted sums of R, G and B.
struct FoldedRows {
  std::uint16_t* upper[3];
  std::uint16_t* lower[3];
};

// `next` is the first of the following three source rows, or null for the last group; as in
// the unscaled kernel, asking for it one group ahead keeps memory busy.
HWY_INLINE void foldStep(const std::uint8_t* const source[3], const std::uint8_t* next,
                         std::size_t stride, const FoldedRows& folded, std::size_t x) {
  const DHalf8 d8;
  const D16 d16;
  if (next) {
    // A step reads 4 * Lanes(d16) bytes of each row: 64 for AVX2, one cache line.
    constexpr std::size_t cacheLine = 64;
    for (int row = 0; row < 3; ++row) {
      for (std::size_t offset = 0; offset < 4 * hn::Lanes(d16); offset += cacheLine) {
        hwy::Prefetch(next + row * stride + 4 * x + offset);
      }
    }
  }
  // Named vectors rather than arrays indexed in loops: the compiler then keeps them in registers.
  struct Channels {
    V16 r, g, b;
  };
  const auto load = [&](const std::uint8_t* row) {
    hn::Vec<DHalf8> b, g, r, unused;
    hn::LoadInterleaved4(d8, row + 4 * x, b, g, r, unused);
    return Channels{hn::PromoteTo(d16, r), hn::PromoteTo(d16, g), hn::PromoteTo(d16, b)};
  };
  const Channels top = load(source[0]), middle = load(source[1]), bottom = load(source[2]);
  const auto fold = [&](V16 outer, V16 inner, std::uint16_t* into) {
    hn::StoreU(hn::Add(hn::ShiftLeft<1>(outer), inner), d16, into + x);
  };
  fold(top.r, middle.r, folded.upper[0]);
  fold(top.g, middle.g, folded.upper[1]);
  fold(top.b, middle.b, folded.upper[2]);
  fold(bottom.r, middle.r, folded.lower[0]);
  fold(bottom.g, middle.g, folded.lower[1]);
  fold(bottom.b, middle.b, folded.lower[2]);
}

// The weighted sums of the left and the right output pixels of each column triple.
struct PixelPairs {
  V16 left;
  V16 right;
};

HWY_INLINE PixelPairs pixelPairsAt(const std::uint16_t* folded) {
  const D16 d16;
  V16 a, b, c;
  hn::LoadInterleaved3(d16, folded, a, b, c);
  return {hn::Add(hn::ShiftLeft<1>(a), b), hn::Add(b, hn::ShiftLeft<1>(c))};
}

template <int shift>
HWY_INLINE V16 ninthsToShifted(V16 sum) {
  return hn::ShiftLeft<1>(
      hn::MulHigh(hn::ShiftLeft<shift>(sum), hn::Set(D16(), bt709::eightNinths)));
}

// Luma in 1/256 code values from colours already in 1/256 code values.
HWY_INLINE V16 lumaOfShifted(V16 r, V16 g, V16 b) {
  const D16 d16;
  return hn::Add(
      hn::Add(hn::MulHigh(r, hn::Set(d16, bt709::yR)), hn::MulHigh(g, hn::Set(d16, bt709::yG))),
      hn::Add(hn::MulHigh(b, hn::Set(d16, bt709::yB)), hn::Set(d16, bt709::yOffset)));
}

// Luma bytes in output order from the left and the right pixels' weighted sums.
HWY_INLINE V8 lumaOfPairs(const PixelPairs (&p)[3]) {
  const D8 d8;
  const D16 d16;
  constexpr int shift = bt709::ninthsLumaSumShift;
  const V16 left =
      lumaOfShifted(ninthsToShifted<shift>(p[0].left), ninthsToShifted<shift>(p[1].left),
                    ninthsToShifted<shift>(p[2].left));
  const V16 right =
      lumaOfShifted(ninthsToShifted<shift>(p[0].right), ninthsToShifted<shift>(p[1].right),
                    ninthsToShifted<shift>(p[2].right));
  return hn::BitCast(d8, hn::Or(hn::ShiftRight<8>(left), hn::And(right, hn::Set(d16, 0xFF00))));
}

// The source rows of one group: the three to fold, and the first of the next group (null for
// the last) to ask for ahead.
struct GroupRows {
  const std::uint8_t* source[3];
  const std::uint8_t* next;
  std::size_t stride;
};

// One vector of output pixels, from output column x (even), on both output rows. Folding just
// the source columns this step reads, into a scratch on the stack, keeps the sums in the L1
// cache (the loads right after take them from the stores) and spreads the source loads among
// the arithmetic, instead of a pass over whole rows of sums.
HWY_INLINE void twoThirdsStep(const GroupRows& rows, std::uint8_t* lumaTop,
                              std::uint8_t* lumaBottom, std::uint8_t* chroma, std::size_t x) {
  const D8 d8;
  const std::size_t foldLanes = hn::Lanes(D16());
  constexpr std::size_t maxColumns = 3 * HWY_LANES(std::uint16_t);
  HWY_ALIGN std::uint16_t scratch[6][maxColumns];
  const FoldedRows folded{{scratch[0], scratch[1], scratch[2]},
                          {scratch[3], scratch[4], scratch[5]}};
  // A step reads 3 * foldLanes source columns from column x / 2 * 3.
  const std::size_t column = x / 2 * 3;
  const std::uint8_t* const source[3] = {rows.source[0] + 4 * column, rows.source[1] + 4 * column,
                                         rows.source[2] + 4 * column};
  const std::uint8_t* next = rows.next ? rows.next + 4 * column : nullptr;
  for (std::size_t i = 0; i < 3; ++i) foldStep(source, next, rows.stride, folded, i * foldLanes);

  PixelPairs upper[3], lower[3];
  V16 blockSums[3];
  for (int c = 0; c < 3; ++c) {
    upper[c] = pixelPairsAt(folded.upper[c]);
    lower[c] = pixelPairsAt(folded.lower[c]);
    blockSums[c] =
        hn::Add(hn::Add(upper[c].left, upper[c].right), hn::Add(lower[c].left, lower[c].right));
  }
  hn::StoreU(lumaOfPairs(upper), d8, lumaTop + x);
  hn::StoreU(lumaOfPairs(lower), d8, lumaBottom + x);
  constexpr int shift = bt709::ninthsChromaSumShift;
  hn::StoreU(chromaOf(ninthsToShifted<shift>(blockSums[0]), ninthsToShifted<shift>(blockSums[1]),
                      ninthsToShifted<shift>(blockSums[2])),
             d8, chroma + x);
}

void convertBgrxToNv12TwoThirdsRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                    std::uint8_t* luma, std::size_t lumaStride,
                                    std::uint8_t* chroma, std::size_t chromaStride, int width,
                                    int height) {
  const std::size_t step = hn::Lanes(D8());
  const auto columns = static_cast<std::size_t>(width);
  if (columns < step) {
    convertBgrxToNv12TwoThirdsReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride,
                                        width, height);
    return;
  }
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + static_cast<std::size_t>(y / 2 * 3) * bgrxStride;
    const GroupRows rows{{top, top + bgrxStride, top + 2 * bgrxStride},
                         y + 3 >= height ? nullptr : top + 3 * bgrxStride,
                         bgrxStride};
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    std::size_t x = 0;
    for (; x + step <= columns; x += step) {
      twoThirdsStep(rows, lumaTop, lumaTop + lumaStride, chromaRow, x);
    }
    // columns and step are even, so the overlapping last step starts at a column triple.
    if (x < columns) twoThirdsStep(rows, lumaTop, lumaTop + lumaStride, chromaRow, columns - step);
  }
}

// ---------------------------------------------------------------------------------------------
// A third. Like two thirds, but each group of three source rows is summed into one row of sums
// per channel, and each column triple of it makes one output pixel.

HWY_INLINE void sumThreeRowsStep(const std::uint8_t* top, std::size_t stride,
                                 std::uint16_t* const sums[3], std::size_t x) {
  const DHalf8 d8;
  const D16 d16;
  V16 channels[3] = {hn::Zero(d16), hn::Zero(d16), hn::Zero(d16)};  // R, G, B
  for (int row = 0; row < 3; ++row) {
    hn::Vec<DHalf8> b, g, r, unused;
    hn::LoadInterleaved4(d8, top + row * stride + 4 * x, b, g, r, unused);
    channels[0] = hn::Add(channels[0], hn::PromoteTo(d16, r));
    channels[1] = hn::Add(channels[1], hn::PromoteTo(d16, g));
    channels[2] = hn::Add(channels[2], hn::PromoteTo(d16, b));
  }
  for (int c = 0; c < 3; ++c) hn::StoreU(channels[c], d16, sums[c] + x);
}

HWY_INLINE V16 tripleSumsAt(const std::uint16_t* sums) {
  V16 a, b, c;
  hn::LoadInterleaved3(D16(), sums, a, b, c);
  return hn::Add(hn::Add(a, b), c);
}

// One vector of output pixels, from output column x (even), on both output rows, from the six
// source rows from `top`. As for two thirds, the step sums just the columns it reads.
HWY_INLINE void thirdsStep(const std::uint8_t* top, std::size_t stride, std::uint8_t* lumaTop,
                           std::uint8_t* lumaBottom, std::uint8_t* chroma, std::size_t x) {
  const D8 d8;
  const std::size_t sumLanes = hn::Lanes(D16());
  constexpr std::size_t maxColumns = 6 * HWY_LANES(std::uint16_t);
  HWY_ALIGN std::uint16_t scratch[6][maxColumns];
  const FoldedRows sums{{scratch[0], scratch[1], scratch[2]}, {scratch[3], scratch[4], scratch[5]}};
  for (int half = 0; half < 2; ++half) {
    const std::uint8_t* rows = top + 3 * static_cast<std::size_t>(half) * stride + 4 * (3 * x);
    std::uint16_t* const* into = half == 0 ? sums.upper : sums.lower;
    for (std::size_t i = 0; i < 6; ++i) sumThreeRowsStep(rows, stride, into, i * sumLanes);
  }
  const std::size_t first = 0, second = 3 * sumLanes;
  Sums upper[2], lower[2];  // the first and the second half of the output pixels
  V16* const upperChannels[2][3] = {{&upper[0].r, &upper[0].g, &upper[0].b},
                                    {&upper[1].r, &upper[1].g, &upper[1].b}};
  V16* const lowerChannels[2][3] = {{&lower[0].r, &lower[0].g, &lower[0].b},
                                    {&lower[1].r, &lower[1].g, &lower[1].b}};
  for (int c = 0; c < 3; ++c) {
    *upperChannels[0][c] = tripleSumsAt(sums.upper[c] + first);
    *upperChannels[1][c] = tripleSumsAt(sums.upper[c] + second);
    *lowerChannels[0][c] = tripleSumsAt(sums.lower[c] + first);
    *lowerChannels[1][c] = tripleSumsAt(sums.lower[c] + second);
  }
  constexpr int lumaShift = bt709::ninthsLumaSumShift;
  const auto lumaOf3x3 = [](const Sums& s) {
    return lumaOfShifted(ninthsToShifted<lumaShift>(s.r), ninthsToShifted<lumaShift>(s.g),
                         ninthsToShifted<lumaShift>(s.b));
  };
  hn::StoreU(
      hn::ConcatOdd(d8, hn::BitCast(d8, lumaOf3x3(upper[1])), hn::BitCast(d8, lumaOf3x3(upper[0]))),
      d8, lumaTop + x);
  hn::StoreU(
      hn::ConcatOdd(d8, hn::BitCast(d8, lumaOf3x3(lower[1])), hn::BitCast(d8, lumaOf3x3(lower[0]))),
      d8, lumaBottom + x);
  const Sums blockFirst = upper[0] + lower[0], blockSecond = upper[1] + lower[1];
  constexpr int chromaShift = bt709::ninthsChromaSumShift;
  hn::StoreU(chromaOf(ninthsToShifted<chromaShift>(adjacentSums(blockFirst.r, blockSecond.r)),
                      ninthsToShifted<chromaShift>(adjacentSums(blockFirst.g, blockSecond.g)),
                      ninthsToShifted<chromaShift>(adjacentSums(blockFirst.b, blockSecond.b))),
             d8, chroma + x);
}

void convertBgrxToNv12ThirdsRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                 std::size_t chromaStride, int width, int height) {
  const std::size_t step = hn::Lanes(D8());
  const auto columns = static_cast<std::size_t>(width);
  if (columns < step) {
    convertBgrxToNv12ThirdsReference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride,
                                     width, height);
    return;
  }
  for (int y = 0; y + 1 < height; y += 2) {
    const std::uint8_t* top = bgrx + 3 * static_cast<std::size_t>(y) * bgrxStride;
    std::uint8_t* lumaTop = luma + static_cast<std::size_t>(y) * lumaStride;
    std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(y / 2) * chromaStride;
    std::size_t x = 0;
    for (; x + step <= columns; x += step) {
      thirdsStep(top, bgrxStride, lumaTop, lumaTop + lumaStride, chromaRow, x);
    }
    if (x < columns) {
      thirdsStep(top, bgrxStride, lumaTop, lumaTop + lumaStride, chromaRow, columns - step);
    }
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace talvenor::platform::frames::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // TALVENOR_FRAMES_BGRX_TO_NV12_INL_H_
