#include "frames/changed_rows.h"

#include <cstring>

namespace talvenor::platform::frames {

bool worthComparing(const RowSet& damaged, int height) {
  return height > 0 && damaged.rowCount() * 2 >= height;
}

RowSet changedRows(const std::uint8_t* current, std::size_t currentStride,
                   const std::uint8_t* previous, std::size_t previousStride, std::size_t rowBytes,
                   const RowSet& candidates) {
  // memcmp stops at the first difference and reads equal rows at memory speed; a hash of each
  // row would read the whole row anyway, and an equal hash would still need the compare.
  RowSet changed;
  for (const RowSpan& span : candidates.spans()) {
    int runStart = -1;  // the first row of the changed rows being gathered
    for (int y = span.first; y < span.end; ++y) {
      const auto row = static_cast<std::size_t>(y);
      const bool differs = std::memcmp(current + row * currentStride,
                                       previous + row * previousStride, rowBytes) != 0;
      if (differs && runStart < 0) runStart = y;
      if (!differs && runStart >= 0) {
        changed.add(RowSpan{runStart, y});
        runStart = -1;
      }
    }
    if (runStart >= 0) changed.add(RowSpan{runStart, span.end});
  }
  return changed;
}

}  // namespace talvenor::platform::frames
