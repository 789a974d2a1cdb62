#include "output/packed_frame.h"

namespace talvenor::output {

void appendRows(PackedFrame& frame, const std::uint8_t* base, std::int64_t stride,
                std::int64_t width, std::int64_t rows) {
  if (stride == width) {
    // Rows already back to back: one bulk copy.
    frame.insert(frame.end(), base, base + width * rows);
    return;
  }
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::uint8_t* row = base + r * stride;
    frame.insert(frame.end(), row, row + width);
  }
}

}  // namespace talvenor::output
