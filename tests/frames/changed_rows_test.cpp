// The rows found changed between two pictures: exact on odd sizes and strides, reading nothing
// past a row's pixels.

#include "frames/changed_rows.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "base/scoped_handle.h"

namespace talvenor::platform::frames {

using base::Mapping;
namespace {

// Memory whose last byte sits just before a page that cannot be read, so a compare that reads
// past the last row's pixels faults.
class GuardedBytes {
 public:
  explicit GuardedBytes(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t mappedSize = (size + page - 1) / page * page + page;
    void* address =
        ::mmap(nullptr, mappedSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return;
    mapping_.reset({address, mappedSize});
    std::uint8_t* guard = static_cast<std::uint8_t*>(address) + mappedSize - page;
    if (::mprotect(guard, page, PROT_NONE) == 0) bytes_ = guard - size;
  }
  std::uint8_t* data() const { return bytes_; }
  // 0 when the memory could not be had.
  std::size_t size() const { return bytes_ ? size_ : 0; }

 private:
  Mapping mapping_;
  std::uint8_t* bytes_ = nullptr;
  std::size_t size_ = 0;
};

// A picture of `height` rows of `rowBytes` bytes, `stride` apart, the last row ending at the
// guard page; pixels hold a pattern that varies along and across rows, padding its own value.
struct TestPicture {
  TestPicture(std::size_t rowBytes, std::size_t rowStride, int height, std::uint8_t padding)
      : bytes((static_cast<std::size_t>(height) - 1) * rowStride + rowBytes), stride(rowStride) {
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      const bool pixel = i % stride < rowBytes;
      bytes.data()[i] =
          pixel ? static_cast<std::uint8_t>(i * 31 / stride + i % stride * 7) : padding;
    }
  }
  std::uint8_t& at(int row, std::size_t byte) const {
    return bytes.data()[static_cast<std::size_t>(row) * stride + byte];
  }
  GuardedBytes bytes;
  std::size_t stride;
};

struct ByteChange {
  int row;
  std::size_t byte;  // within the row
};

TEST(ChangedRows, FindsExactlyTheRowsThatDiffer) {
  struct Case {
    const char* description;
    int width;  // pixels of 4 bytes
    int height;
    std::size_t currentPadding;  // bytes after each row's pixels
    std::size_t previousPadding;
    std::vector<RowSpan> candidates;  // empty: every row
    std::vector<ByteChange> changes;
    std::vector<RowSpan> expected;
  };
  constexpr int w = 64;
  constexpr int h = 16;
  constexpr std::size_t last = w * 4 - 1;
  const Case cases[] = {
      {"nothing changed", w, h, 0, 0, {}, {}, {}},
      {"one row in the middle", w, h, 0, 0, {}, {{7, 20}}, {{7, 8}}},
      {"the first byte of the first row", w, h, 0, 0, {}, {{0, 0}}, {{0, 1}}},
      {"the last byte of the last row", w, h, 0, 0, {}, {{h - 1, last}}, {{h - 1, h}}},
      {"the last pixel of a row, only its last byte", w, h, 0, 0, {}, {{5, last}}, {{5, 6}}},
      {"rows together and apart",
       w,
       h,
       0,
       0,
       {},
       {{2, 0}, {3, last}, {4, 100}, {9, 1}},
       {{2, 5}, {9, 10}}},
      {"every row", w, 3, 0, 0, {}, {{0, 9}, {1, last}, {2, 0}}, {{0, 3}}},
      {"an odd width in padded rows", 13, 7, 12, 12, {}, {{6, 13 * 4 - 1}}, {{6, 7}}},
      {"rows of other strides", 13, 7, 4, 36, {}, {{0, 3}, {6, 51}}, {{0, 1}, {6, 7}}},
      {"one row, one pixel", 1, 1, 0, 0, {}, {{0, 2}}, {{0, 1}}},
      {"changes outside the candidates are not looked at",
       w,
       h,
       0,
       0,
       {{3, 6}, {10, 12}},
       {{1, 0}, {4, 8}, {9, last}, {11, last}, {12, 0}},
       {{4, 5}, {11, 12}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::size_t rowBytes = static_cast<std::size_t>(c.width) * 4;
    // Padding that differs between the two pictures is not part of any row.
    const TestPicture current(rowBytes, rowBytes + c.currentPadding, c.height, 0xaa);
    const TestPicture previous(rowBytes, rowBytes + c.previousPadding, c.height, 0x55);
    ASSERT_NE(current.bytes.data(), nullptr);
    ASSERT_NE(previous.bytes.data(), nullptr);
    for (int y = 0; y < c.height; ++y) {
      std::memcpy(&current.at(y, 0), &previous.at(y, 0), rowBytes);
    }
    for (const ByteChange& change : c.changes) current.at(change.row, change.byte) ^= 0x01;
    RowSet candidates;
    if (c.candidates.empty()) candidates.add(RowSpan{0, c.height});
    for (const RowSpan& span : c.candidates) candidates.add(span);

    const RowSet changed = changedRows(current.bytes.data(), current.stride, previous.bytes.data(),
                                       previous.stride, rowBytes, candidates);
    EXPECT_EQ(changed.spans(), c.expected);
  }
}

TEST(ChangedRows, ManyScatteredChangesAreAllCovered) {
  // More runs of changed rows than a RowSet keeps apart: joined, but every changed row is in.
  constexpr int width = 33;
  constexpr int height = 101;
  const std::size_t rowBytes = std::size_t{width} * 4;
  const TestPicture current(rowBytes, rowBytes, height, 0);
  const TestPicture previous(rowBytes, rowBytes, height, 0);
  std::vector<int> changedRowsList;
  for (int y = 1; y < height; y += 5) {
    current.at(y, static_cast<std::size_t>(y) % rowBytes) ^= 0x80;
    changedRowsList.push_back(y);
  }
  RowSet all;
  all.add(RowSpan{0, height});
  const RowSet changed =
      changedRows(current.bytes.data(), rowBytes, previous.bytes.data(), rowBytes, rowBytes, all);
  EXPECT_LE(changed.spans().size(), RowSet::maxSpans);
  for (const int y : changedRowsList) {
    bool covered = false;
    for (const RowSpan& span : changed.spans()) covered |= span.first <= y && y < span.end;
    EXPECT_TRUE(covered) << "row " << y;
  }
  EXPECT_EQ(changed.spans().front().first, 1);
  EXPECT_EQ(changed.spans().back().end, changedRowsList.back() + 1);
}

}  // namespace
}  // namespace talvenor::platform::frames
