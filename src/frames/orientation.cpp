#include "frames/orientation.h"

#include <algorithm>

namespace talvenor::platform::frames {
namespace {

// The stored picture is the upright one mirrored (each side on its own), then with its sides
// swapped: the upright pixel (x, y) is stored at (x', y'), or at (y', x') when the sides swap,
// where x' is x or width - 1 - x, y' is y or height - 1 - y.
struct Mapping {
  bool mirrorX;
  bool mirrorY;
  bool swap;
};

Mapping mappingOf(Orientation orientation) {
  switch (orientation) {
    case Orientation::normal:
      return {false, false, false};
    case Orientation::turned90:
      return {true, false, true};
    case Orientation::turned180:
      return {true, true, false};
    case Orientation::turned270:
      return {false, true, true};
    case Orientation::flipped:
      return {true, false, false};
    case Orientation::flipped90:
      return {false, false, true};
    case Orientation::flipped180:
      return {false, true, false};
    case Orientation::flipped270:
      return {true, true, true};
  }
  return {false, false, false};
}

struct Point {
  int x = 0;
  int y = 0;
  friend bool operator==(const Point&, const Point&) = default;
};

Point storedAt(Orientation orientation, int width, int height, Point upright) {
  const Mapping m = mappingOf(orientation);
  const int x = m.mirrorX ? width - 1 - upright.x : upright.x;
  const int y = m.mirrorY ? height - 1 - upright.y : upright.y;
  return m.swap ? Point{y, x} : Point{x, y};
}

}  // namespace

Orientation orientationFromWayland(std::uint32_t value) {
  return value < 8 ? static_cast<Orientation>(value) : Orientation::normal;
}

Orientation combined(Orientation inner, Orientation outer) {
  // Three points of a picture whose sides differ tell every orientation apart.
  constexpr int width = 3;
  constexpr int height = 2;
  const int innerWidth = swapsSides(inner) ? height : width;
  const int innerHeight = swapsSides(inner) ? width : height;
  const auto both = [&](Point p) {
    return storedAt(outer, innerWidth, innerHeight, storedAt(inner, width, height, p));
  };
  for (const Orientation candidate : allOrientations) {
    bool same = true;
    for (const Point p : {Point{0, 0}, Point{1, 0}, Point{0, 1}}) {
      same = same && storedAt(candidate, width, height, p) == both(p);
    }
    if (same) return candidate;
  }
  return Orientation::normal;  // never: the eight form a group
}

UprightWalk uprightWalk(Orientation orientation, int uprightWidth, int uprightHeight,
                        std::size_t stride) {
  const Mapping m = mappingOf(orientation);
  const auto row = static_cast<std::ptrdiff_t>(stride);
  const std::ptrdiff_t lastX = uprightWidth - 1;
  const std::ptrdiff_t lastY = uprightHeight - 1;
  // Upright x runs along the stored rows, or down the stored columns when the sides swap.
  const std::ptrdiff_t alongX = m.swap ? row : 4;
  const std::ptrdiff_t alongY = m.swap ? 4 : row;
  return {.first = (m.mirrorX ? lastX * alongX : 0) + (m.mirrorY ? lastY * alongY : 0),
          .stepX = m.mirrorX ? -alongX : alongX,
          .stepY = m.mirrorY ? -alongY : alongY};
}

RowSet uprightRows(Orientation orientation, int uprightHeight, const Damage& damage) {
  const Mapping m = mappingOf(orientation);
  RowSet rows;
  // Upright rows are the stored picture's columns when the sides swap.
  for (const RowSpan& span : (m.swap ? damage.columns : damage.rows).spans()) {
    const int first = std::clamp(span.first, 0, uprightHeight);
    const int end = std::clamp(span.end, 0, uprightHeight);
    rows.add(m.mirrorY ? RowSpan{uprightHeight - end, uprightHeight - first} : RowSpan{first, end});
  }
  return rows;
}

}  // namespace talvenor::platform::frames
