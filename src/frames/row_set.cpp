/*
 * Keeps changed rows as a sorted list of disjoint ranges. Each insertion goes through the
 * single-span add, which restores order and limit before returning. Counting can therefore just
 * sum lengths, and aligning feeds its widened spans back through add.
 */
#include "frames/row_set.h"

#include <algorithm>
#include <iterator>

namespace talvenor::platform::frames {

void RowSet::add(RowSpan span) {
  if (span.end <= span.first) return;
  // The spans that overlap or touch the new one, which it swallows.
  auto from = std::lower_bound(spans_.begin(), spans_.end(), span.first,
                               [](const RowSpan& s, int row) { return s.end < row; });
  auto to = from;
  while (to != spans_.end() && to->first <= span.end) {
    span.first = std::min(span.first, to->first);
    span.end = std::max(span.end, to->end);
    ++to;
  }
  spans_.insert(spans_.erase(from, to), span);
  if (spans_.size() <= maxSpans) return;
  // One insertion adds at most one span, so a single join restores the limit; equal gaps favour
  // the topmost pair.
  auto closest = spans_.begin();
  for (auto it = spans_.begin(); std::next(it) != spans_.end(); ++it) {
    if (std::next(it)->first - it->end < std::next(closest)->first - closest->end) closest = it;
  }
  closest->end = std::next(closest)->end;
  spans_.erase(std::next(closest));
}

void RowSet::add(const RowSet& other) {
  for (const RowSpan& span : other.spans_) add(span);
}

int RowSet::rowCount() const {
  int rows = 0;
  for (const RowSpan& span : spans_) rows += span.end - span.first;
  return rows;
}

RowSet RowSet::aligned(int alignment, int rows) const {
  RowSet result;
  for (const RowSpan& span : spans_) {
    const int first = std::max(0, span.first / alignment * alignment);
    const int end = std::min(rows, (span.end + alignment - 1) / alignment * alignment);
    // With alignment 8, [3, 5) and [9, 10) become [0, 8) and [8, 16), which add joins.
    result.add({first, end});
  }
  return result;
}

}  // namespace talvenor::platform::frames
