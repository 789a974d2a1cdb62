/*
 * Feeds takeFrame hand-made sample buffers and checks how each is classified, how often its image
 * is locked and unlocked, and which bytes land in the frame. Small builders wrap a fake image and
 * a status attachment into a sample; the expected bytes are computed again from the fake's byte
 * functions, not read back from its planes. The last test calls packRows directly, with sources
 * and destinations that end at an inaccessible page, so an overrun stops the run instead of
 * passing unnoticed.
 */
#include "capture/frame_intake.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/scoped_handle.h"
#include "fake/fake_pixel_buffer.h"
#include "output/row_packing.h"

namespace talvenor::capture {
namespace {

using platform::AttachmentValue;
using platform::BasicSampleBuffer;
using platform::FrameStatus;
using platform::StreamOutputType;
using testing::FakePixelBuffer;

// Both sizes are even, as halved chroma needs: 6 by 4 packs into 24 luma bytes and 2 rows of 6
// chroma bytes, 36 in all. Literals further down, such as the strides 7 and 9 and the too-short
// stride 5, are chosen against these sizes and must change with them.
constexpr std::int64_t kWidth = 6;
constexpr std::int64_t kHeight = 4;

// Takes the status as an AttachmentValue, not an integer, so a case can put text, a floating-point
// number or a boolean under the right key.
AttachmentValue::Array statusAttachments(AttachmentValue status) {
  return {AttachmentValue::dictionary({{std::string(platform::frameInfoStatusKey), status}})};
}

// Strides of 7 and 9 leave one and three bytes of padding after each row of 6, so neither plane
// can be packed as one block.
std::shared_ptr<FakePixelBuffer> goodImage() {
  return FakePixelBuffer::nv12(kWidth, kHeight, 7, 9);
}

// The frame the fake's planes must pack into, built from the fixture's own byte functions.
output::PackedFrame expectedFrame(std::size_t width, std::size_t height) {
  output::PackedFrame frame;
  for (std::size_t row = 0; row < height; ++row) {
    for (std::size_t column = 0; column < width; ++column) {
      frame.push_back(testing::lumaByte(column, row));
    }
  }
  // Chroma has half the rows but still `width` bytes in each, because its two components alternate
  // along the row.
  for (std::size_t row = 0; row < height / 2; ++row) {
    for (std::size_t column = 0; column < width; ++column) {
      frame.push_back(testing::chromaByte(column, row));
    }
  }
  return frame;
}

enum class Outcome {
  packed,
  ignored,
  unsupportedStatus,
  interrupted,
  unexpectedFormat,
  invalidPlanes
};

// Flattens the variant and the fault inside it into one value that a table row can hold and
// EXPECT_EQ can compare.
Outcome outcomeOf(const FrameIntake& intake) {
  if (std::holds_alternative<FramePacked>(intake)) return Outcome::packed;
  if (std::holds_alternative<FrameIgnored>(intake)) return Outcome::ignored;
  switch (std::get<FrameFault>(intake)) {
    case FrameFault::unsupportedStatus:
      return Outcome::unsupportedStatus;
    case FrameFault::interrupted:
      return Outcome::interrupted;
    case FrameFault::unexpectedFormat:
      return Outcome::unexpectedFormat;
    case FrameFault::invalidPlaneDimensions:
      return Outcome::invalidPlanes;
  }
  // The switch returns for each of its four faults, so only a FrameFault with some other value
  // gets here.
  return Outcome::ignored;
}

// `sample` is given an image that the test also keeps, which is how the lock counts can be read
// after takeFrame. A case that makes its sample without that image leaves both counts at zero.
struct IntakeCase {
  const char* description;
  // Makes the sample; may change the image it is given first.
  std::function<BasicSampleBuffer(std::shared_ptr<FakePixelBuffer>)> sample;
  StreamOutputType type;
  Outcome outcome;
  int locks;    // lock calls expected on the image
  int unlocks;  // unlock calls expected on the image
};

BasicSampleBuffer withStatus(AttachmentValue status, std::shared_ptr<FakePixelBuffer> image) {
  return {true, statusAttachments(std::move(status)), std::move(image)};
}

auto status(std::int64_t value) {
  return [value](std::shared_ptr<FakePixelBuffer> image) {
    return withStatus(AttachmentValue(value), std::move(image));
  };
}

// The change is applied to the shared image before the sample is made, so takeFrame meets the
// altered planes and the test reads the counters of that same object. `change` is captured by
// value because the returned lambda outlives the argument.
auto complete(const std::function<void(FakePixelBuffer&)>& change) {
  return [change](std::shared_ptr<FakePixelBuffer> image) {
    change(*image);
    return withStatus(AttachmentValue(std::int64_t{0}), std::move(image));
  };
}

const StreamOutputType screen = StreamOutputType::screen;

// The expected counts fix the order of the checks. Output type, attachments, status and picture
// format are settled without a lock, while plane addresses and dimensions are looked at under one.
// A failed lock expects no unlock, a missing address expects lock and unlock, and wrong plane
// dimensions expect a lock alone.
TEST(FrameIntakeTest, ClassifiesEverySample) {
  const IntakeCase cases[] = {
      {"complete frame with padded strides", status(0), screen, Outcome::packed, 1, 1},
      {"audio sample, even with a fatal status", status(2), StreamOutputType::audio,
       Outcome::ignored, 0, 0},
      {"invalid sample buffer",
       [](auto image) { return BasicSampleBuffer(false, statusAttachments(0), image); }, screen,
       Outcome::ignored, 0, 0},
      {"no attachments array",
       [](auto image) { return BasicSampleBuffer(true, std::nullopt, image); }, screen,
       Outcome::ignored, 0, 0},
      {"empty attachments array",
       [](auto image) { return BasicSampleBuffer(true, AttachmentValue::Array{}, image); }, screen,
       Outcome::ignored, 0, 0},
      {"an element that is not a dictionary",
       [](auto image) {
         // The first dictionary is a good one with status 0, which alone would be packed, so it is
         // the stray integer after it that makes the whole array ignored.
         auto attachments = statusAttachments(0);
         attachments.push_back(AttachmentValue(std::int64_t{0}));
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"a dictionary keyed by something other than text",
       [](auto image) {
         // The status entry is valid here too; the integer key beside it is what disqualifies the
         // dictionary.
         AttachmentValue::Array attachments = {AttachmentValue::dictionary(
             {{std::string(platform::frameInfoStatusKey), 0}, {std::int64_t{1}, 0}})};
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"empty first dictionary",
       [](auto image) {
         return BasicSampleBuffer(true, AttachmentValue::Array{AttachmentValue::dictionary({})},
                                  image);
       },
       screen, Outcome::ignored, 0, 0},
      {"status only in the second dictionary",
       [](auto image) {
         // Status 2 would give `interrupted` if it were read, so `ignored` shows that the search
         // stops at the first dictionary.
         AttachmentValue::Array attachments = {AttachmentValue::dictionary({{"other", 1}}),
                                               statusAttachments(2).front()};
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"status key differs in case",
       [](auto image) {
         // Again status 2, so that a lookup blind to case would show up as `interrupted`.
         AttachmentValue::Array attachments = {
             AttachmentValue::dictionary({{"scstreamframeinfostatus", 2}})};
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"status given as text", [](auto image) { return withStatus(AttachmentValue("0"), image); },
       screen, Outcome::ignored, 0, 0},
      {"status given as a floating-point number",
       [](auto image) { return withStatus(AttachmentValue(0.0), image); }, screen, Outcome::ignored,
       0, 0},
      {"status given as a boolean",
       [](auto image) { return withStatus(AttachmentValue(false), image); }, screen,
       Outcome::ignored, 0, 0},
      {"idle", status(1), screen, Outcome::ignored, 0, 0},
      {"started", status(4), screen, Outcome::ignored, 0, 0},
      {"blank", status(2), screen, Outcome::interrupted, 0, 0},
      {"suspended", status(3), screen, Outcome::interrupted, 0, 0},
      {"stopped", status(5), screen, Outcome::interrupted, 0, 0},
      {"status 6", status(6), screen, Outcome::unsupportedStatus, 0, 0},
      {"status -1", status(-1), screen, Outcome::unsupportedStatus, 0, 0},
      {"lowest status", status(std::numeric_limits<std::int64_t>::min()), screen,
       Outcome::unsupportedStatus, 0, 0},
      {"highest status", status(std::numeric_limits<std::int64_t>::max()), screen,
       Outcome::unsupportedStatus, 0, 0},
      {"unsupported status without an image",
       [](auto) { return withStatus(AttachmentValue(std::int64_t{9}), nullptr); }, screen,
       Outcome::unsupportedStatus, 0, 0},
      {"complete without an image",
       [](auto) { return withStatus(AttachmentValue(std::int64_t{0}), nullptr); }, screen,
       Outcome::ignored, 0, 0},
      {"narrower picture", complete([](auto& b) { b.width_ = kWidth - 2; }), screen,
       Outcome::unexpectedFormat, 0, 0},
      {"taller picture", complete([](auto& b) { b.height_ = kHeight + 2; }), screen,
       Outcome::unexpectedFormat, 0, 0},
      {"full-range format", complete([](auto& b) { b.pixelFormat_ = 0x34323066; }), screen,
       Outcome::unexpectedFormat, 0, 0},
      {"one plane", complete([](auto& b) { b.planeCount_ = 1; }), screen, Outcome::unexpectedFormat,
       0, 0},
      {"three planes", complete([](auto& b) { b.planeCount_ = 3; }), screen,
       Outcome::unexpectedFormat, 0, 0},
      {"lock fails", complete([](auto& b) { b.lockResult = -6660; }), screen, Outcome::ignored, 1,
       0},
      {"no luma address", complete([](auto& b) { b.planes[0].hasAddress = false; }), screen,
       Outcome::ignored, 1, 1},
      {"no chroma address", complete([](auto& b) { b.planes[1].hasAddress = false; }), screen,
       Outcome::ignored, 1, 1},
      {"luma stride one byte short", complete([](auto& b) { b.planes[0].bytesPerRow = 5; }), screen,
       Outcome::invalidPlanes, 1, 0},
      {"luma stride beyond the signed range",
       complete([](auto& b) { b.planes[0].bytesPerRow = std::numeric_limits<std::size_t>::max(); }),
       screen, Outcome::invalidPlanes, 1, 0},
      {"luma plane one row short", complete([](auto& b) { b.planes[0].height = kHeight - 1; }),
       screen, Outcome::invalidPlanes, 1, 0},
      {"chroma stride one byte short", complete([](auto& b) { b.planes[1].bytesPerRow = 5; }),
       screen, Outcome::invalidPlanes, 1, 0},
      {"chroma plane as tall as luma", complete([](auto& b) { b.planes[1].height = kHeight; }),
       screen, Outcome::invalidPlanes, 1, 0},
  };
  for (const IntakeCase& c : cases) {
    SCOPED_TRACE(c.description);
    // A new image for each case starts the counters at zero and keeps one case's changes out of
    // the next.
    const auto image = goodImage();
    const BasicSampleBuffer sample = c.sample(image);
    output::PackedFrame frame;
    const FrameIntake intake = takeFrame(sample, c.type, kWidth, kHeight, frame);
    EXPECT_EQ(outcomeOf(intake), c.outcome);
    EXPECT_EQ(image->lockCalls, c.locks);
    EXPECT_EQ(image->unlockCalls, c.unlocks);
    // The flag starts out false and is set by a lock call, so it means something only where a lock
    // is expected.
    if (c.locks > 0) {
      EXPECT_TRUE(image->lockedReadOnly);
    }
    if (c.unlocks > 0) {
      EXPECT_TRUE(image->unlockedReadOnly);
    }
  }
}

// Storage the frame is packed into, as the capture object hands it over.
struct Storage {
  const char* description;
  output::PackedFrame (*make)(std::size_t frameBytes);
};

// Leftover contents and sizes must not affect the result. For a 36-byte frame the makers give 0,
// 79, 18 and 36 bytes, then a cleared frame that had held 144. The fill values differ from zero so
// that stale bytes can show in the comparison.
const Storage storages[] = {
    {"empty storage", [](std::size_t) { return output::PackedFrame{}; }},
    {"storage holding a larger frame",
     [](std::size_t bytes) { return output::PackedFrame(2 * bytes + 7, 0xA5); }},
    {"storage holding a smaller frame",
     [](std::size_t bytes) { return output::PackedFrame(bytes / 2, 0x5A); }},
    {"storage of a frame of the same size",
     [](std::size_t bytes) { return output::PackedFrame(bytes, 0xC3); }},
    {"cleared storage with room for a larger frame",
     [](std::size_t bytes) {
       output::PackedFrame frame(4 * bytes, 0x3C);
       frame.clear();
       return frame;
     }},
};

TEST(FrameIntakeTest, PacksRowsWithoutPaddingIntoAnyStorage) {
  struct Geometry {
    const char* description;
    std::size_t width, height, lumaStride, chromaStride;
  };
  const Geometry geometries[] = {
      {"smallest frame", 2, 2, 2, 2},
      {"two chroma pairs in a row", 4, 2, 4, 4},
      {"strides equal to the width", 6, 4, 6, 6},
      {"odd strides", 6, 4, 7, 9},
      {"strides padded to 64", 130, 6, 192, 192},
      {"luma padded, chroma tight", 10, 8, 64, 10},
  };
  for (const Geometry& g : geometries) {
    SCOPED_TRACE(g.description);
    // Luma takes width * height bytes and chroma half as many: 130 by 6 gives 780 + 390 = 1170.
    // Strides play no part, as padding is not packed.
    const std::size_t bytes = g.width * g.height * 3 / 2;
    for (const Storage& storage : storages) {
      SCOPED_TRACE(storage.description);
      const auto image = FakePixelBuffer::nv12(g.width, g.height, g.lumaStride, g.chromaStride);
      const BasicSampleBuffer sample(true, statusAttachments(0), image);
      // Made anew for every pairing of geometry and storage, so no run inherits a frame packed by
      // an earlier one.
      output::PackedFrame frame = storage.make(bytes);
      const FrameIntake intake = takeFrame(sample, screen, static_cast<std::int64_t>(g.width),
                                           static_cast<std::int64_t>(g.height), frame);
      // An assertion that ends the test, since the bytes of a frame that was not packed would only
      // add misleading failures.
      ASSERT_TRUE(std::holds_alternative<FramePacked>(intake));
      EXPECT_EQ(frame.size(), bytes);
      EXPECT_EQ(frame, expectedFrame(g.width, g.height));
    }
  }
}

// Reusing storage is what keeps frames near the size limit from faulting in 64 MB of pages
// each: a frame packed into storage with room for it stays where that storage is.
TEST(FrameIntakeTest, KeepsStorageThatHasRoom) {
  const auto image = goodImage();
  const BasicSampleBuffer sample(true, statusAttachments(0), image);
  // Room for 72 bytes, twice the 36 that the packed frame needs, so there is no cause to allocate.
  output::PackedFrame frame(kWidth * kHeight * 3, 0);
  // Taken before the call, because the comparison afterwards is what reveals a move to other
  // storage.
  const std::uint8_t* storage = frame.data();
  ASSERT_TRUE(
      std::holds_alternative<FramePacked>(takeFrame(sample, screen, kWidth, kHeight, frame)));
  EXPECT_EQ(frame.data(), storage);
  EXPECT_EQ(frame, expectedFrame(kWidth, kHeight));
}

// Bytes flush against an inaccessible page, so a copy that reads or writes one byte past them
// ends the run.
class BeforeGuardPage {
 public:
  // Rounds the size up to whole pages, adds one page without access and places the data so that
  // its end meets that page. With 4096-byte pages, 100 bytes map 8192 and start at offset 3996.
  // Size 0 maps the guard page alone and still gives a non-null address, which the block of no
  // rows relies on.
  explicit BeforeGuardPage(std::size_t size) : size_(size) {
    const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    const std::size_t usable = (size + page - 1) / page * page;
    const std::size_t mappingSize = usable + page;
    void* mapping =
        ::mmap(nullptr, mappingSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapping == MAP_FAILED) return;
    // Ownership passes to `mapping_` before mprotect is tried, so the early return after a failure
    // does not lose the mapping.
    mapping_.reset({mapping, mappingSize});
    auto* start = static_cast<std::uint8_t*>(mapping);
    if (::mprotect(start + usable, page, PROT_NONE) != 0) return;
    // Set last, so data() stays null if either system call failed, and the test can assert on that
    // one value.
    data_ = start + usable - size;
  }

  std::uint8_t* data() const { return data_; }  // null when the mapping failed
  std::size_t size() const { return size_; }

 private:
  base::Mapping mapping_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_;
};

// A copy shared out between threads must give exactly the rows a plain copy gives, whatever
// the number of parts against the number of rows, and must not read the padding after the last
// row (a plane may end right there) nor write past the frame.
TEST(PackRowsTest, SplitCopyGivesThePlainCopy) {
  struct Block {
    std::size_t width, rows, stride;
  };
  // `split` holds the number of parts asked for and then the least size of a part. It may change
  // how the work is divided but not the result, so no case states an expected number of parts.
  struct Case {
    const char* description;
    std::vector<Block> blocks;  // copied in one call
    output::CopySplit split;
  };
  // The small blocks force a split through an explicit CopySplit; the large ones are there to
  // reach it with the default. In the case with a least size, 10 rows of 10 bytes cannot make four
  // parts of 30, so the request for four cannot be met.
  const Case cases[] = {
      {"one row, four parts asked for", {{7, 1, 7}}, {4, 1}},
      {"fewer rows than parts", {{5, 3, 9}}, {4, 1}},
      {"rows not a multiple of the parts", {{13, 10, 16}}, {4, 1}},
      {"rows back to back, more parts than threads", {{64, 37, 64}}, {16, 1}},
      {"odd width and stride, two parts", {{6, 9, 7}}, {2, 1}},
      {"parts held to a least size", {{10, 10, 12}}, {4, 30}},
      {"one part", {{11, 5, 13}}, {1, 1}},
      {"two planes, each split", {{10, 8, 16}, {10, 4, 11}}, {4, 1}},
      {"two planes, one of no rows", {{10, 8, 16}, {10, 0, 10}}, {4, 1}},
      {"small enough for the caller alone", {{100, 10, 128}}, output::defaultCopySplit},
      {"a frame large enough to split by default, padded",
       {{8192, 1366, 8256}, {8192, 683, 8256}},
       output::defaultCopySplit},
      {"large enough to split by default, back to back",
       {{8190, 2730, 8190}},
       output::defaultCopySplit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // These own the memory that `copies` points into, so they must live until the comparison is
    // done. Holding the pages by pointer also keeps `source` and `destination` valid as the
    // vectors grow.
    std::vector<std::unique_ptr<BeforeGuardPage>> sources, destinations;
    std::vector<output::RowCopy> copies;
    std::vector<std::vector<std::uint8_t>> expected;
    // Width 5, 3 rows and stride 9 need a source of 9 * 2 + 5 = 23 bytes and a destination of 15.
    // No rows is a case of its own, because rows - 1 would wrap around in an unsigned type.
    for (const Block& b : c.blocks) {
      // The last row has no padding after it.
      sources.push_back(
          std::make_unique<BeforeGuardPage>(b.rows == 0 ? 0 : b.stride * (b.rows - 1) + b.width));
      destinations.push_back(std::make_unique<BeforeGuardPage>(b.width * b.rows));
      BeforeGuardPage& source = *sources.back();
      BeforeGuardPage& destination = *destinations.back();
      ASSERT_NE(source.data(), nullptr);
      ASSERT_NE(destination.data(), nullptr);
      expected.emplace_back();
      for (std::size_t row = 0; row < b.rows; ++row) {
        // The second condition cuts the last row short: with 23 bytes and stride 9, row 2 starts
        // at 18 and stops after column 4. Without it the fill itself would run into the guard
        // page.
        for (std::size_t column = 0; column < b.stride && row * b.stride + column < source.size();
             ++column) {
          // Padding is marked, so a copy of it shows.
          const auto byte = column < b.width
                                ? static_cast<std::uint8_t>(row * 31 + column * 7 + copies.size())
                                : std::uint8_t{0xEE};
          source.data()[row * b.stride + column] = byte;
          // `copies` gains its entry after this loop, so copies.size() is the block's index and
          // shifts the pattern; two planes swapped by mistake would not match.
          if (column < b.width) expected.back().push_back(byte);
        }
      }
      // A known filler makes rows that were skipped stand out from rows that were copied.
      std::fill_n(destination.data(), destination.size(), std::uint8_t{0x11});
      copies.push_back({destination.data(), source.data(), static_cast<std::int64_t>(b.stride),
                        static_cast<std::int64_t>(b.width), static_cast<std::int64_t>(b.rows)});
    }
    // All blocks go in one call, and the destinations are read straight afterwards, so packRows
    // must not return before each part has been copied.
    output::packRows(copies, c.split);
    for (std::size_t i = 0; i < copies.size(); ++i) {
      // Compares width * rows bytes, the whole destination; a block of no rows is trivially equal,
      // and for it the guard pages are the real check.
      EXPECT_TRUE(std::equal(expected[i].begin(), expected[i].end(), destinations[i]->data()))
          << "block " << i;
    }
  }
}

}  // namespace
}  // namespace talvenor::capture
