// The vector kernel of turnRows. pixel_order.cpp compiles it once per instruction set
// (Highway's foreach_target.h), hence the toggling guard instead of #pragma once.

#if defined(TALVENOR_FRAMES_TURN_ROWS_INL_H_) == defined(HWY_TARGET_TOGGLE)
#ifdef TALVENOR_FRAMES_TURN_ROWS_INL_H_
#undef TALVENOR_FRAMES_TURN_ROWS_INL_H_
#else
#define TALVENOR_FRAMES_TURN_ROWS_INL_H_
#endif

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "hwy/cache_control.h"
#include "hwy/highway.h"

HWY_BEFORE_NAMESPACE();
namespace talvenor::platform::frames::HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

inline void copyPixel(const std::uint8_t* from, std::uint8_t* to) { std::memcpy(to, from, 4); }

// Copies `rows` upright rows of `width` pixels into `out`: upright pixel (x, y) from
// first + x * stepX + y * stepY. One of the steps is 4 or -4 bytes, the other a stored row.
// Where the upright rows are stored columns, the stored bytes of the `aheadRows` upright rows
// after these are asked for as the stored rows are read.
void walkPixels(const std::uint8_t* first, std::ptrdiff_t stepX, std::ptrdiff_t stepY, int width,
                int rows, std::uint8_t* out, std::size_t outStride, int aheadRows) {
  const auto at = [&](int x, int y) { return first + x * stepX + y * stepY; };
  if (stepX == 4) {
    for (int y = 0; y < rows; ++y) {
      std::memcpy(out + static_cast<std::size_t>(y) * outStride, at(0, y),
                  static_cast<std::size_t>(width) * 4);
    }
    return;
  }
#if HWY_TARGET == HWY_SCALAR
  (void)aheadRows;
#endif
  int x0 = 0;  // the columns from here on are copied one pixel at a time
  int y0 = 0;  // and the rows from here on
#if HWY_TARGET != HWY_SCALAR
  if (stepX == -4) {
    // Mirrored rows, read forwards from each row's lowest address (rows too in the order they
    // are stored) so that the reads are one rising stream the hardware prefetcher follows;
    // a vector of pixels at a time, their order reversed.
    const hn::ScalableTag<std::uint32_t> d;
    const int lanes = static_cast<int>(hn::Lanes(d));
    const int whole = width / lanes * lanes;
    for (int i = 0; i < rows; ++i) {
      const int y = stepY < 0 ? rows - 1 - i : i;
      const auto* stored = reinterpret_cast<const std::uint32_t*>(at(width - 1, y));
      auto* row = reinterpret_cast<std::uint32_t*>(out + static_cast<std::size_t>(y) * outStride);
      for (int s = 0; s < whole; s += lanes) {
        hn::StoreU(hn::Reverse(d, hn::LoadU(d, stored + s)), d, row + (width - lanes - s));
      }
    }
    // The stored rows' last pixels are the upright rows' first.
    for (int y = 0; y < rows; ++y) {
      std::uint8_t* row = out + static_cast<std::size_t>(y) * outStride;
      for (int x = 0; x < width - whole; ++x) {
        copyPixel(at(x, y), row + static_cast<std::ptrdiff_t>(4 * x));
      }
    }
    return;
  }
  {
    const hn::Full128<std::uint32_t> d;
    const hn::Full128<std::uint64_t> d64;
    constexpr int lanes = 4;
    // Columns become rows: blocks of 4 x 4 pixels, each stored column's four pixels loaded
    // together (reversed where the upright rows run backwards) and the block transposed.
    const bool backwards = stepY < 0;
    const std::size_t next = outStride / 4;
    // The same stored rows' bytes of the band after this one: on a page that was just looked up,
    // and in the cache by the time that band is turned.
    const auto askAhead = [&](int x, int columns) {
      if (aheadRows <= 0) return;
      for (int column = x; column < x + columns; ++column) {
        const std::uint8_t* low = at(column, backwards ? rows + aheadRows - 1 : rows);
        for (int offset = 0; offset < 4 * aheadRows; offset += 64) hwy::Prefetch(low + offset);
        hwy::Prefetch(low + static_cast<std::ptrdiff_t>(4 * aheadRows) - 1);
      }
    };
    // Where vectors hold 8 pixels, blocks of 8 x 8 first: fewer shuffles per pixel, and twice the
    // pixels a load and a store.
    int wide = 0;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
    {
      const hn::Full256<std::uint32_t> d8;
      const hn::Full256<std::uint64_t> d8x64;
      const int wideX = width / 8 * 8;
      const int wideY = rows / 8 * 8;
      if (wideY == rows) {
        for (int x = 0; x < wideX; x += 8) {
          askAhead(x, 8);
          for (int y = 0; y < wideY; y += 8) {
            const auto load = [&](int column) {
              const auto v = hn::LoadU(
                  d8, reinterpret_cast<const std::uint32_t*>(at(column, backwards ? y + 7 : y)));
              return backwards ? hn::Reverse(d8, v) : v;
            };
            // Pairs, then fours within each 128-bit half, then the halves swapped across.
            const auto pairs = [&](int column, bool upper) {
              const auto a = load(column), b = load(column + 1);
              return hn::BitCast(
                  d8x64, upper ? hn::InterleaveUpper(d8, a, b) : hn::InterleaveLower(d8, a, b));
            };
            const auto t0 = pairs(x, false), t1 = pairs(x, true);
            const auto t2 = pairs(x + 2, false), t3 = pairs(x + 2, true);
            const auto t4 = pairs(x + 4, false), t5 = pairs(x + 4, true);
            const auto t6 = pairs(x + 6, false), t7 = pairs(x + 6, true);
            const auto u0 = hn::BitCast(d8, hn::InterleaveLower(d8x64, t0, t2));  // 0 | 4
            const auto u1 = hn::BitCast(d8, hn::InterleaveUpper(d8x64, t0, t2));  // 1 | 5
            const auto u2 = hn::BitCast(d8, hn::InterleaveLower(d8x64, t1, t3));  // 2 | 6
            const auto u3 = hn::BitCast(d8, hn::InterleaveUpper(d8x64, t1, t3));  // 3 | 7
            const auto v0 = hn::BitCast(d8, hn::InterleaveLower(d8x64, t4, t6));
            const auto v1 = hn::BitCast(d8, hn::InterleaveUpper(d8x64, t4, t6));
            const auto v2 = hn::BitCast(d8, hn::InterleaveLower(d8x64, t5, t7));
            const auto v3 = hn::BitCast(d8, hn::InterleaveUpper(d8x64, t5, t7));
            auto* target = reinterpret_cast<std::uint32_t*>(
                out + static_cast<std::size_t>(y) * outStride + 4 * x);
            hn::StoreU(hn::ConcatLowerLower(d8, v0, u0), d8, target);
            hn::StoreU(hn::ConcatLowerLower(d8, v1, u1), d8, target + next);
            hn::StoreU(hn::ConcatLowerLower(d8, v2, u2), d8, target + 2 * next);
            hn::StoreU(hn::ConcatLowerLower(d8, v3, u3), d8, target + 3 * next);
            hn::StoreU(hn::ConcatUpperUpper(d8, v0, u0), d8, target + 4 * next);
            hn::StoreU(hn::ConcatUpperUpper(d8, v1, u1), d8, target + 5 * next);
            hn::StoreU(hn::ConcatUpperUpper(d8, v2, u2), d8, target + 6 * next);
            hn::StoreU(hn::ConcatUpperUpper(d8, v3, u3), d8, target + 7 * next);
          }
        }
        wide = wideX;
      }
    }
#endif
    const int wholeX = wide + (width - wide) / lanes * lanes;
    const int wholeY = rows / lanes * lanes;
    // Four stored rows at a time, read along their whole run within the band while they are in
    // the cache, the blocks written down the band's rows.
    for (int x = wide; x < wholeX; x += lanes) {
      askAhead(x, lanes);
      for (int y = 0; y < wholeY; y += lanes) {
        const auto load = [&](int column) {
          const auto v = hn::LoadU(
              d, reinterpret_cast<const std::uint32_t*>(at(column, backwards ? y + lanes - 1 : y)));
          return backwards ? hn::Reverse(d, v) : v;
        };
        const auto a = load(x), b = load(x + 1), c = load(x + 2), e = load(x + 3);
        const auto ab0 = hn::BitCast(d64, hn::InterleaveLower(d, a, b));  // a0 b0 a1 b1
        const auto ce0 = hn::BitCast(d64, hn::InterleaveLower(d, c, e));
        const auto ab1 = hn::BitCast(d64, hn::InterleaveUpper(d, a, b));  // a2 b2 a3 b3
        const auto ce1 = hn::BitCast(d64, hn::InterleaveUpper(d, c, e));
        auto* target = reinterpret_cast<std::uint32_t*>(
            out + static_cast<std::size_t>(y) * outStride + static_cast<std::size_t>(4 * x));
        hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, ab0, ce0)), d, target);
        hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, ab0, ce0)), d, target + next);
        hn::StoreU(hn::BitCast(d, hn::InterleaveLower(d64, ab1, ce1)), d, target + 2 * next);
        hn::StoreU(hn::BitCast(d, hn::InterleaveUpper(d64, ab1, ce1)), d, target + 3 * next);
      }
    }
    x0 = wholeX;
    y0 = wholeY;
    // The rows below the last whole block, across the whole width.
    for (int y = y0; y < rows; ++y) {
      std::uint8_t* row = out + static_cast<std::size_t>(y) * outStride;
      for (int x = 0; x < x0; ++x) copyPixel(at(x, y), row + static_cast<std::ptrdiff_t>(4 * x));
    }
    y0 = 0;
  }
#endif
  for (int y = y0; y < rows; ++y) {
    std::uint8_t* row = out + static_cast<std::size_t>(y) * outStride;
    for (int x = x0; x < width; ++x) copyPixel(at(x, y), row + static_cast<std::ptrdiff_t>(4 * x));
  }
}

}  // namespace talvenor::platform::frames::HWY_NAMESPACE
HWY_AFTER_NAMESPACE();

#endif  // TALVENOR_FRAMES_TURN_ROWS_INL_H_
