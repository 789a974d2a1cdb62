#include "capture/frame_intake.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "fake/fake_pixel_buffer.h"

namespace talvenor::capture {
namespace {

using platform::AttachmentValue;
using platform::BasicSampleBuffer;
using platform::FrameStatus;
using platform::StreamOutputType;
using testing::FakePixelBuffer;

constexpr std::int64_t kWidth = 6;
constexpr std::int64_t kHeight = 4;

AttachmentValue::Array statusAttachments(AttachmentValue status) {
  return {AttachmentValue::dictionary({{std::string(platform::frameInfoStatusKey), status}})};
}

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
  return Outcome::ignored;
}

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
  return BasicSampleBuffer(true, statusAttachments(std::move(status)), std::move(image));
}

auto status(std::int64_t value) {
  return [value](std::shared_ptr<FakePixelBuffer> image) {
    return withStatus(AttachmentValue(value), std::move(image));
  };
}

auto complete(std::function<void(FakePixelBuffer&)> change) {
  return [change](std::shared_ptr<FakePixelBuffer> image) {
    change(*image);
    return withStatus(AttachmentValue(std::int64_t{0}), std::move(image));
  };
}

const StreamOutputType screen = StreamOutputType::screen;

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
         auto attachments = statusAttachments(0);
         attachments.push_back(AttachmentValue(std::int64_t{0}));
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"a dictionary keyed by something other than text",
       [](auto image) {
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
         AttachmentValue::Array attachments = {AttachmentValue::dictionary({{"other", 1}}),
                                               statusAttachments(2).front()};
         return BasicSampleBuffer(true, attachments, image);
       },
       screen, Outcome::ignored, 0, 0},
      {"status key differs in case",
       [](auto image) {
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
    const auto image = goodImage();
    const BasicSampleBuffer sample = c.sample(image);
    output::PackedFrame frame;
    const FrameIntake intake = takeFrame(sample, c.type, kWidth, kHeight, frame);
    EXPECT_EQ(outcomeOf(intake), c.outcome);
    EXPECT_EQ(image->lockCalls, c.locks);
    EXPECT_EQ(image->unlockCalls, c.unlocks);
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
    const std::size_t bytes = g.width * g.height * 3 / 2;
    for (const Storage& storage : storages) {
      SCOPED_TRACE(storage.description);
      const auto image = FakePixelBuffer::nv12(g.width, g.height, g.lumaStride, g.chromaStride);
      const BasicSampleBuffer sample(true, statusAttachments(0), image);
      output::PackedFrame frame = storage.make(bytes);
      const FrameIntake intake = takeFrame(sample, screen, static_cast<std::int64_t>(g.width),
                                           static_cast<std::int64_t>(g.height), frame);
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
  output::PackedFrame frame(kWidth * kHeight * 3, 0);
  const std::uint8_t* storage = frame.data();
  ASSERT_TRUE(
      std::holds_alternative<FramePacked>(takeFrame(sample, screen, kWidth, kHeight, frame)));
  EXPECT_EQ(frame.data(), storage);
  EXPECT_EQ(frame, expectedFrame(kWidth, kHeight));
}

}  // namespace
}  // namespace talvenor::capture
