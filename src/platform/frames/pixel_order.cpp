// turnRows for the best instruction set of the running CPU, and its one-pixel reference.

#undef HWY_TARGET_INCLUDE
// foreach_target.h includes the file named here again for each instruction set it builds for; the
// code under HWY_ONCE is compiled once.
#define HWY_TARGET_INCLUDE "platform/frames/turn_rows-inl.h"
#include "platform/frames/pixel_order.h"

#include <algorithm>

#include "hwy/cache_control.h"
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "platform/frames/turn_rows-inl.h"

#if HWY_ONCE
namespace talvenor::platform::frames {

HWY_EXPORT(walkPixels);

namespace {

// Rows already turned, from `order` into B, G, R, X in place.
void reorderInPlace(const ByteOrder& order, int width, int rows, std::uint8_t* out,
                    std::size_t outStride) {
  for (int y = 0; y < rows; ++y) {
    std::uint8_t* pixel = out + static_cast<std::size_t>(y) * outStride;
    for (int x = 0; x < width; ++x, pixel += 4) {
      // Copied first because the writes land on the same pixel. With blue 2, green 1 and red 0,
      // the bytes 10, 20, 30, 40 become 30, 20, 10, 255.
      const std::uint8_t in[4] = {pixel[0], pixel[1], pixel[2], pixel[3]};
      pixel[0] = in[order.blue];
      pixel[1] = in[order.green];
      pixel[2] = in[order.red];
      pixel[3] = 0xff;
    }
  }
}

}  // namespace

void turnRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
              Orientation orientation, int uprightWidth, int uprightHeight, int first, int end,
              std::uint8_t* out, std::size_t outStride) {
  turnBlock(in, inStride, order, orientation, uprightWidth, uprightHeight, first, end, 0,
            uprightWidth, out, outStride);
}

// `out` stands for upright column 0 of row `first` whatever the block, so the pieces of a band can
// be turned by separate calls into one buffer: a block from column 480 starts 1920 bytes into each
// output row.
void turnBlock(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
               Orientation orientation, int uprightWidth, int uprightHeight, int first, int end,
               int firstColumn, int endColumn, std::uint8_t* out, std::size_t outStride) {
  if (end <= first || endColumn <= firstColumn) return;
  const UprightWalk walk = uprightWalk(orientation, uprightWidth, uprightHeight, inStride);
  std::uint8_t* target = out + std::size_t{4} * static_cast<std::size_t>(firstColumn);
  HWY_DYNAMIC_DISPATCH(walkPixels)
  (in + walk.first + first * walk.stepY + firstColumn * walk.stepX, walk.stepX, walk.stepY,
   endColumn - firstColumn, end - first, target, outStride);
  // Covers just this block's columns: a wider pass would permute neighbouring pieces a second
  // time.
  if (!order.direct())
    reorderInPlace(order, endColumn - firstColumn, end - first, target, outStride);
}

void prefetchUprightRows(const std::uint8_t* in, std::size_t inStride, Orientation orientation,
                         int uprightWidth, int uprightHeight, int first, int end, int part,
                         int parts) {
  // The last band of a span has no next one; convertTurned then passes an empty range.
  if (end <= first || uprightWidth <= 0) return;
  constexpr std::ptrdiff_t cacheLine = 64;
  const UprightWalk walk = uprightWalk(orientation, uprightWidth, uprightHeight, inStride);
  const auto at = [&](int x, int y) { return in + walk.first + x * walk.stepX + y * walk.stepY; };
  // Each stored row the rows cross, from the lowest address of its run within them.
  const bool swapped = swapsSides(orientation);
  // With the sides swapped, an upright column lies along a stored row: 32 rows of a picture 1920
  // wide are 1920 runs of 32 pixels, otherwise 32 runs of 1920.
  const int runs = swapped ? uprightWidth : end - first;
  const int runPixels = swapped ? end - first : uprightWidth;
  // The steps may be negative, so either end of a run can have the lower address.
  const auto runStart = [&](int i) {
    const std::uint8_t* a = swapped ? at(i, first) : at(0, first + i);
    const std::uint8_t* b = swapped ? at(i, end - 1) : at(uprightWidth - 1, first + i);
    return std::min(a, b);
  };
  // Neighbouring parts share a bound, so together they cover each run once: 10 runs in 4 parts
  // split at 2, 5 and 7. The product is taken in long long to keep it from overflowing an int.
  const int from = static_cast<int>(static_cast<long long>(runs) * part / parts);
  const int to = static_cast<int>(static_cast<long long>(runs) * (part + 1) / parts);
  for (int i = from; i < to; ++i) {
    const std::uint8_t* start = runStart(i);
    const std::uint8_t* last = start + 4 * (runPixels - 1);
    // From the line that holds the first byte to the one that holds the last.
    const auto lineOf = [](const std::uint8_t* p) {
      return reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(p) &
                                                   ~static_cast<std::uintptr_t>(cacheLine - 1));
    };
    // A 128-byte run that begins 16 bytes into a line touches three lines; steps of 64 from its
    // own start would miss the third.
    for (const std::uint8_t* line = lineOf(start); line <= last; line += cacheLine) {
      hwy::Prefetch(line);
    }
  }
}

void turnRowsReference(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                       Orientation orientation, int uprightWidth, int uprightHeight, int first,
                       int end, std::uint8_t* out, std::size_t outStride) {
  const UprightWalk walk = uprightWalk(orientation, uprightWidth, uprightHeight, inStride);
  for (int y = first; y < end; ++y) {
    std::uint8_t* target = out + static_cast<std::size_t>(y - first) * outStride;
    for (int x = 0; x < uprightWidth; ++x, target += 4) {
      const std::uint8_t* source = in + walk.first + x * walk.stepX + y * walk.stepY;
      target[0] = source[order.blue];
      target[1] = source[order.green];
      target[2] = source[order.red];
      // A direct order keeps the stored fourth byte, as turnBlock makes no reordering pass for it.
      target[3] = order.direct() ? source[3] : 0xff;
    }
  }
}

}  // namespace talvenor::platform::frames
#endif  // HWY_ONCE
