#pragma once

// The rows of a picture that really changed, found by comparing it with the picture before, for
// backends whose damage says more changed than did: sway reports a fullscreen window it shows
// directly (scan-out) as changed everywhere on every copy, even while its picture stays still.

#include <cstddef>
#include <cstdint>

#include "frames/row_set.h"

namespace talvenor::platform::frames {

// Whether comparing pays for a picture of `height` rows of which `damaged` are reported
// changed: when they cover most of it. Tight damage is left as it is, since its rows have most
// likely changed and comparing them would only add to converting them.
bool worthComparing(const RowSet& damaged, int height);

// The rows among `candidates` whose first `rowBytes` bytes differ between `current` and
// `previous` (row y at current + y * currentStride, previous + y * previousStride). Exact: a row
// is left out only when all its bytes are equal; the result may cover more rows than differ (a
// RowSet joins spans past its limit), never fewer. Reads no row outside `candidates`, and each
// row only up to its first difference.
RowSet changedRows(const std::uint8_t* current, std::size_t currentStride,
                   const std::uint8_t* previous, std::size_t previousStride, std::size_t rowBytes,
                   const RowSet& candidates);

}  // namespace talvenor::platform::frames
