// The row sets that track which rows of a picture changed.

#include "frames/row_set.h"

#include <gtest/gtest.h>

#include <vector>

namespace talvenor::platform::frames {
namespace {

// Adds the spans to an empty set in the order given, since that order can decide which spans get
// joined once the set is full.
std::vector<RowSpan> spansAfter(const std::vector<RowSpan>& added) {
  RowSet set;
  for (const RowSpan& span : added) set.add(span);
  return set.spans();
}

TEST(RowSet, KeepsDisjointSpansInOrderJoiningThoseThatMeet) {
  struct Case {
    const char* description;
    std::vector<RowSpan> added;
    std::vector<RowSpan> expected;
  };
  // Spans are half-open: {0, 10} ends before row 10, so {10, 20} touches it with no gap and the
  // two become one. A span whose end is at or before its first row, such as {9, 3}, is empty.
  const Case cases[] = {
      {"nothing", {}, {}},
      {"empty spans add nothing", {{5, 5}, {9, 3}}, {}},
      {"apart, out of order", {{40, 50}, {0, 10}, {20, 30}}, {{0, 10}, {20, 30}, {40, 50}}},
      {"overlapping", {{0, 10}, {5, 20}}, {{0, 20}}},
      {"touching", {{0, 10}, {10, 20}}, {{0, 20}}},
      {"one inside another", {{0, 100}, {10, 20}}, {{0, 100}}},
      {"one bridging three", {{0, 10}, {20, 30}, {40, 50}, {60, 70}, {5, 45}}, {{0, 50}, {60, 70}}},
      {"the same twice", {{7, 9}, {7, 9}}, {{7, 9}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RowSet set;
    for (const RowSpan& span : c.added) set.add(span);
    EXPECT_EQ(set.spans(), c.expected);
    // The expected spans are disjoint, so summing their lengths counts no row twice: {0, 50} and
    // {60, 70} give 60.
    int rows = 0;
    for (const RowSpan& span : c.expected) rows += span.end - span.first;
    EXPECT_EQ(set.rowCount(), rows);
  }
}

TEST(RowSet, PastTheLimitJoinsTheTwoClosestSpans) {
  std::vector<RowSpan> added;
  added.reserve(RowSet::maxSpans + 1);
  for (int i = 0; i < static_cast<int>(RowSet::maxSpans); ++i)
    added.push_back({i * 100, i * 100 + 10});
  // 5 rows from the span at 300..310: the closest pair once it comes.
  added.push_back({315, 320});
  const std::vector<RowSpan> spans = spansAfter(added);
  ASSERT_EQ(spans.size(), RowSet::maxSpans);
  // The join also takes in rows 310 to 314, which were never added: a full set may report more
  // rows than changed, but none fewer.
  EXPECT_EQ(spans[3], (RowSpan{300, 320}));
  EXPECT_EQ(spans[4], (RowSpan{400, 410}));
  EXPECT_EQ(spans.front(), (RowSpan{0, 10}));
  // The last span starts at (maxSpans - 1) * 100, so 700 holds only for a limit of 8.
  EXPECT_EQ(spans.back(), (RowSpan{700, 710}));
}

TEST(RowSet, AlignedWidensEachSpanToWholeBlocksInsideThePicture) {
  struct Case {
    const char* description;
    std::vector<RowSpan> spans;
    int alignment;
    int rows;
    std::vector<RowSpan> expected;
  };
  // The first row rounds down and the end rounds up to a multiple of the alignment, then the end
  // is cut to the row count: {95, 99} by 6 becomes {90, 102}, then {90, 99}. By 3, {1, 2} and {5,
  // 6} become {0, 3} and {3, 6}, which touch and join.
  const Case cases[] = {
      {"already aligned", {{0, 4}, {8, 12}}, 4, 100, {{0, 4}, {8, 12}}},
      {"widened both ways", {{5, 7}}, 4, 100, {{4, 8}}},
      {"widened into one", {{1, 2}, {5, 6}}, 3, 100, {{0, 6}}},
      {"clipped at the bottom", {{95, 99}}, 6, 99, {{90, 99}}},
      {"one row, alignment one", {{3, 4}}, 1, 10, {{3, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    RowSet set;
    for (const RowSpan& span : c.spans) set.add(span);
    EXPECT_EQ(set.aligned(c.alignment, c.rows).spans(), c.expected);
  }
}

}  // namespace
}  // namespace talvenor::platform::frames
