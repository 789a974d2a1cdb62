#include "platform/frames/pixel_order.h"

#include <cstring>

namespace talvenor::platform::frames {

void reorderRows(const std::uint8_t* in, std::size_t inStride, const ByteOrder& order,
                 bool inverted, int width, int height, int first, int end, std::uint8_t* out,
                 std::size_t outStride) {
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 4;
  for (int y = first; y < end; ++y) {
    const int from = inverted ? height - 1 - y : y;
    const std::uint8_t* source = in + static_cast<std::size_t>(from) * inStride;
    std::uint8_t* target = out + static_cast<std::size_t>(y) * outStride;
    if (order.direct()) {
      std::memcpy(target, source, rowBytes);
      continue;
    }
    for (int x = 0; x < width; ++x, source += 4, target += 4) {
      target[0] = source[order.blue];
      target[1] = source[order.green];
      target[2] = source[order.red];
      target[3] = 0xff;
    }
  }
}

}  // namespace talvenor::platform::frames
