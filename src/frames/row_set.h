#pragma once

// Rows of a picture, as a few disjoint spans: the parts of it that changed. Spans that overlap
// or touch become one. Past a limit the two closest spans are joined over the rows between
// them, so the set stays small and may cover more rows than were added, never fewer.

#include <cstddef>
#include <vector>

namespace talvenor::platform::frames {

// Rows [first, end).
struct RowSpan {
  int first = 0;
  int end = 0;
  friend bool operator==(const RowSpan&, const RowSpan&) = default;
};

class RowSet {
 public:
  static constexpr std::size_t maxSpans = 8;

  // An empty span adds nothing.
  void add(RowSpan span);
  void add(const RowSet& other);
  void clear() { spans_.clear(); }
  bool empty() const { return spans_.empty(); }
  // The rows the spans cover.
  int rowCount() const;
  // In order from the top, disjoint, none touching the next.
  const std::vector<RowSpan>& spans() const { return spans_; }

  // Each span widened to multiples of `alignment` (the last may end at `rows` instead) and
  // clipped to [0, rows).
  RowSet aligned(int alignment, int rows) const;

 private:
  std::vector<RowSpan> spans_;
};

// What changed in a picture as it is stored: the rows and the columns its changed boxes span, each
// box counted on both, so that the upright rows are known however the picture is turned.
struct Damage {
  RowSet rows;
  RowSet columns;
  // The box of width x height pixels whose top left is (x, y); an empty box adds nothing.
  void add(int x, int y, int width, int height) {
    if (width <= 0 || height <= 0) return;
    rows.add(RowSpan{y, y + height});
    columns.add(RowSpan{x, x + width});
  }
  void add(const Damage& other) {
    rows.add(other.rows);
    columns.add(other.columns);
  }
  void clear() {
    rows.clear();
    columns.clear();
  }
  bool empty() const { return rows.empty(); }
};

}  // namespace talvenor::platform::frames
