#pragma once

// How a picture lies in memory compared with the picture its user sees: Wayland's eight output
// transforms, numbered as wl_output.transform and PipeWire's SPA_META_VideoTransform number them.

#include <cstddef>
#include <cstdint>

#include "frames/row_set.h"

namespace talvenor::platform::frames {

// The turn that makes the stored picture out of the upright one: `turned90` is the upright
// picture turned a quarter counter-clockwise, `flipped` mirrored left to right, `flippedN`
// mirrored and then turned. A picture upside down in its rows (bottom row first) is
// `flipped180` of its rows read top first.
enum class Orientation : std::uint8_t {
  normal = 0,
  turned90 = 1,
  turned180 = 2,
  turned270 = 3,
  flipped = 4,
  flipped90 = 5,
  flipped180 = 6,
  flipped270 = 7,
};

inline constexpr Orientation allOrientations[] = {
    Orientation::normal,  Orientation::turned90,  Orientation::turned180,  Orientation::turned270,
    Orientation::flipped, Orientation::flipped90, Orientation::flipped180, Orientation::flipped270,
};

// The orientation with Wayland's (or PipeWire's) number `value`; normal for numbers outside 0..7.
Orientation orientationFromWayland(std::uint32_t value);

// Whether the stored picture's rows are the upright picture's columns (a quarter or three
// quarters turn, mirrored or not): its width is the upright height.
constexpr bool swapsSides(Orientation orientation) {
  return (static_cast<int>(orientation) & 1) != 0;
}

// The picture stored as `inner` describes and then turned again by `outer`, as one orientation.
Orientation combined(Orientation inner, Orientation outer);

// Where the upright picture's pixels are in memory, as steps in bytes: the upright pixel (x, y)
// of an uprightWidth x uprightHeight picture is at first + x * stepX + y * stepY, for a stored
// picture whose row r starts at pixels + r * stride (4 bytes a pixel).
struct UprightWalk {
  std::ptrdiff_t first = 0;
  std::ptrdiff_t stepX = 4;
  std::ptrdiff_t stepY = 0;
};
UprightWalk uprightWalk(Orientation orientation, int uprightWidth, int uprightHeight,
                        std::size_t stride);

// The upright rows that `damage` (in the stored picture's pixels) changed, clipped to the upright
// picture's uprightHeight rows.
RowSet uprightRows(Orientation orientation, int uprightHeight, const Damage& damage);

}  // namespace talvenor::platform::frames
