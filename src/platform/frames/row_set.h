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

}  // namespace talvenor::platform::frames
