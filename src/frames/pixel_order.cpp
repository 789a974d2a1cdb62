// turnRows for the best instruction set of the running CPU, and its one-pixel reference.

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "frames/turn_rows-inl.h"
#include "frames/pixel_order.h"

#include <algorithm>

// Highway's per-target pass reads the kernels after it, so it comes first.
// clang-format off
#include "hwy/foreach_target.h"  // IWYU pragma: keep
#include "hwy/highway.h"
#include "frames/turn_rows-inl.h"
// clang-format on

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
  if (end <= first || uprightWidth <= 0) return;
  const UprightWalk walk = uprightWalk(orientation, uprightWidth, uprightHeight, inStride);
  // Bands come in order: the next one, as tall as this, is the one to ask for.
  const int ahead = std::min(end - first, uprightHeight - end);
  HWY_DYNAMIC_DISPATCH(walkPixels)
  (in + walk.first + first * walk.stepY, walk.stepX, walk.stepY, uprightWidth, end - first, out,
   outStride, ahead);
  if (!order.direct()) reorderInPlace(order, uprightWidth, end - first, out, outStride);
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
      target[3] = order.direct() ? source[3] : 0xff;
    }
  }
}

}  // namespace talvenor::platform::frames
#endif  // HWY_ONCE
