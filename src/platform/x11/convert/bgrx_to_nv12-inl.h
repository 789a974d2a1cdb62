// The vector kernel of convertBgrxToNv12. bgrx_to_nv12.cpp compiles it once per instruction set
// (Highway's foreach_target.h), hence the toggling guard instead of #pragma once.

#if defined(TALVENOR_X11_CONVERT_BGRX_TO_NV12_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TALVENOR_X11_CONVERT_BGRX_TO_NV12_INL_H_
#undef TALVENOR_X11_CONVERT_BGRX_TO_NV12_INL_H_
#else
#define TALVENOR_X11_CONVERT_BGRX_TO_NV12_INL_H_
#endif

#include <cstddef>
#include <cstdint>

#include "hwy/cache_control.h"
#include "hwy/highway.h"
#include "platform/x11/convert/bt709.h"
#include "platform/x11/convert/frame_converter.h"

HWY_BEFORE_NAMESPACE();
namespace talvenor::platform::x11::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_TARGET == HWY_SCALAR

// One-lane vectors cannot hold the pixel pairs the kernel below works on. Highway falls back to
// this target instead of its 128-bit emulation with GCC before 12.3; the reference serves.
void convertBgrxToNv12Rows(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                           std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                           int width, int height) {
  convertBgrxToNv12Reference(bgrx, bgrxStride, luma, lumaStride, chroma, chromaStride, width,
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
// computed; the hardware prefetcher alone leaves it idle (about 15% slower for full HD).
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
                           int width, int height) {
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
                    last ? nullptr : top + 2 * bgrxStride,
                    last ? nullptr : top + 3 * bgrxStride};
    std::size_t x = 0;
    for (; x + step <= columns; x += step) convertStep(rows, x);
    // A last step that ends at the row's end, overlapping the one before: recomputing a few
    // pixels costs less than a scalar tail, and nothing past the row is read or written.
    if (x < columns) convertStep(rows, columns - step);
  }
}

#endif  // HWY_TARGET == HWY_SCALAR

}  // namespace talvenor::platform::x11::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // TALVENOR_X11_CONVERT_BGRX_TO_NV12_INL_H_
