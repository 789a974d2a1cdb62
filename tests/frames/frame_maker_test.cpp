// Pictures made into pooled frames: every frame is the whole conversion of the newest picture,
// while a buffer that held an earlier frame is given only the rows it missed.

#include "platform/frames/frame_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::platform::frames {
namespace {

constexpr int width = 64;
constexpr int height = 60;
constexpr std::size_t arrivingStride = width * 4 + 12;  // rows with padding

// The picture on the screen, upright, as B, G, R, X; each change gives its rows new colours.
class Scene {
 public:
  Scene() : bgrx_(std::size_t{width} * 4 * height) { paint({0, height}); }

  void paint(RowSpan rows) {
    ++version_;
    for (int y = rows.first; y < rows.end; ++y) {
      for (int x = 0; x < width; ++x) {
        std::uint8_t* pixel = &bgrx_[(static_cast<std::size_t>(y) * width + x) * 4];
        pixel[0] = static_cast<std::uint8_t>(x * 7 + y * 3 + version_ * 41);
        pixel[1] = static_cast<std::uint8_t>(x * 5 + y * 11 + version_ * 13 + 50);
        pixel[2] = static_cast<std::uint8_t>(x * 3 + y * 2 + version_ * 97 + 100);
        pixel[3] = 0;
      }
    }
  }

  const std::uint8_t* bgrx() const { return bgrx_.data(); }

  // The picture as a backend gets it: in `order`, the fourth byte 0x33, bottom row first when
  // `inverted`.
  void writeArriving(ByteOrder order, bool inverted, std::vector<std::uint8_t>& out) const {
    out.assign(arrivingStride * height, 0);
    for (int y = 0; y < height; ++y) {
      const int from = inverted ? height - 1 - y : y;
      for (int x = 0; x < width; ++x) {
        const std::uint8_t* pixel = &bgrx_[(static_cast<std::size_t>(from) * width + x) * 4];
        std::uint8_t* target = &out[static_cast<std::size_t>(y) * arrivingStride + x * 4];
        std::fill_n(target, 4, std::uint8_t{0x33});
        target[order.blue] = pixel[0];
        target[order.green] = pixel[1];
        target[order.red] = pixel[2];
      }
    }
  }

 private:
  std::vector<std::uint8_t> bgrx_;
  int version_ = 0;
};

// Hands the scene's pictures to a maker as a backend does: one memory for every picture, the
// newest left alone until the next arrives, and spoilt at once where the maker keeps a
// reordered picture of its own (a copy buffer the compositor fills again).
class Backend {
 public:
  Backend(ByteOrder order, bool inverted) : order_(order), inverted_(inverted) {}

  // The rows `changed` of the picture as it arrives change; all of them when null.
  void change(FrameMaker& maker, const std::optional<RowSpan>& changed) {
    RowSet rows;
    if (changed) {
      rows.add(*changed);
      scene_.paint(inverted_ ? RowSpan{height - changed->end, height - changed->first} : *changed);
    } else {
      scene_.paint({0, height});
    }
    scene_.writeArriving(order_, inverted_, arrived_);
    maker.pictureChanged(
        {.pixels = arrived_.data(), .stride = arrivingStride, .inverted = inverted_},
        changed ? &rows : nullptr);
    if (!order_.direct() || inverted_) std::fill(arrived_.begin(), arrived_.end(), 0xa5);
  }

  void turnOver() { inverted_ = !inverted_; }
  const Scene& scene() const { return scene_; }

 private:
  ByteOrder order_;
  bool inverted_;
  Scene scene_;
  std::vector<std::uint8_t> arrived_;
};

// Empty when `frame` holds exactly what a converter makes of the whole scene, else where not.
std::string differenceFromConversion(Nv12PixelBuffer& frame, const Scene& scene) {
  const int outputWidth = static_cast<int>(frame.width());
  const int outputHeight = static_cast<int>(frame.height());
  auto converter = FrameConverter::create(width, height, outputWidth, outputHeight);
  if (!converter.ok()) return "no converter: " + converter.error().localizedDescription;
  const std::size_t lumaStride = frame.bytesPerRowOfPlane(0);
  const std::size_t chromaStride = frame.bytesPerRowOfPlane(1);
  std::vector<std::uint8_t> luma(lumaStride * frame.heightOfPlane(0));
  std::vector<std::uint8_t> chroma(chromaStride * frame.heightOfPlane(1));
  converter.value()->convert(scene.bgrx(), std::size_t{width} * 4, luma.data(), lumaStride,
                             chroma.data(), chromaStride);
  const struct {
    const char* name;
    const std::uint8_t* made;
    const std::uint8_t* expected;
    std::size_t stride;
    std::size_t rows;
  } planes[] = {
      {"luma", frame.lumaForWriting(), luma.data(), lumaStride, frame.heightOfPlane(0)},
      {"chroma", frame.chromaForWriting(), chroma.data(), chromaStride, frame.heightOfPlane(1)},
  };
  for (const auto& plane : planes) {
    for (std::size_t row = 0; row < plane.rows; ++row) {
      if (!std::equal(plane.made + row * plane.stride,
                      plane.made + row * plane.stride + static_cast<std::size_t>(outputWidth),
                      plane.expected + row * plane.stride)) {
        return std::string(plane.name) + " row " + std::to_string(row) + " differs";
      }
    }
  }
  return {};
}

std::unique_ptr<FrameMaker> makerFor(ByteOrder order, int outputWidth, int outputHeight) {
  auto made = FrameMaker::create(width, height, order, outputWidth, outputHeight);
  EXPECT_TRUE(made.ok());
  return made.ok() ? std::move(made).value() : nullptr;
}

const struct {
  const char* description;
  ByteOrder order;
} orders[] = {
    {"B, G, R, X", {0, 1, 2}},
    {"R, G, B, X", {2, 1, 0}},
    {"X, R, G, B", {3, 2, 1}},
};

TEST(FrameMaker, ChangedRowsReachOnlyTheBuffersThatMissedThem) {
  // Each frame is made while the one before is held, so two buffers take turns.
  const struct Step {
    std::vector<std::optional<RowSpan>> pictures;  // rows changed as they arrive; null: all
  } steps[] = {
      {{std::nullopt}},                     // the first buffer, new
      {{RowSpan{8, 20}}},                   // the second, new
      {{RowSpan{30, 33}}},                  // the first, which missed [8, 20) too
      {{RowSpan{50, 51}, RowSpan{8, 20}}},  // the second: [30, 33) and both of these
      {{RowSpan{19, 31}}},                  // the first: [8, 31) and [50, 51)
  };
  // Upside down, the same spans are as many rows once widened to whole bands.
  const struct {
    const char* description;
    int outputWidth;
    int outputHeight;
    std::vector<std::uint64_t> rows;  // converted for each step's frame
  } paths[] = {
      {"unscaled, bands of 2", width, height, {60, 60, 16, 18, 26}},
      {"halved, bands of 4", width / 2, height / 2, {60, 60, 20, 24, 28}},
      {"scaled by swscale, whole frames only", 50, 40, {60, 60, 60, 60, 60}},
  };
  for (const auto& path : paths) {
    for (const auto& order : orders) {
      for (const bool inverted : {false, true}) {
        SCOPED_TRACE(std::string(path.description) + ", " + order.description +
                     (inverted ? ", upside down" : ""));
        auto maker = makerFor(order.order, path.outputWidth, path.outputHeight);
        ASSERT_NE(maker, nullptr);
        PixelBufferPool pool(static_cast<std::size_t>(path.outputWidth),
                             static_cast<std::size_t>(path.outputHeight), 2);
        Backend backend(order.order, inverted);
        std::shared_ptr<Nv12PixelBuffer> held;
        for (std::size_t i = 0; i < std::size(steps); ++i) {
          SCOPED_TRACE("step " + std::to_string(i));
          for (const auto& changed : steps[i].pictures) backend.change(*maker, changed);
          ASSERT_TRUE(maker->hasNewPicture());
          std::uint64_t rows = 0;
          std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool, &rows);
          ASSERT_NE(frame, nullptr);
          EXPECT_NE(frame, held);
          EXPECT_FALSE(maker->hasNewPicture());
          EXPECT_EQ(rows, path.rows[i]);
          EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
          held = std::move(frame);
        }
      }
    }
  }
}

TEST(FrameMaker, PicturesThatTurnOverBetweenCopiesStayWhole) {
  // An order read as it is goes through the maker's own picture only while upside down: that
  // picture must not keep rows changed while it was not in use.
  const struct {
    std::optional<RowSpan> changed;
    bool turnOverFirst;
  } steps[] = {
      {std::nullopt, false},   {RowSpan{8, 20}, true},  {RowSpan{40, 41}, true},
      {RowSpan{0, 60}, false}, {RowSpan{10, 12}, true},
  };
  for (const auto& order : orders) {
    for (const bool startInverted : {false, true}) {
      SCOPED_TRACE(std::string(order.description) +
                   (startInverted ? ", upside down first" : ", upright first"));
      auto maker = makerFor(order.order, width, height);
      ASSERT_NE(maker, nullptr);
      PixelBufferPool pool(width, height, 1);
      Backend backend(order.order, startInverted);
      for (std::size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE("step " + std::to_string(i));
        if (steps[i].turnOverFirst) backend.turnOver();
        backend.change(*maker, steps[i].changed);
        std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
      }
    }
  }
}

TEST(FrameMaker, AHeldPoolGivesNoFrameAndThePictureStaysNew) {
  auto maker = makerFor({0, 1, 2}, width, height);
  ASSERT_NE(maker, nullptr);
  PixelBufferPool pool(width, height, 1);
  Backend backend({0, 1, 2}, false);
  EXPECT_FALSE(maker->hasNewPicture());
  EXPECT_EQ(maker->makeFrame(pool), nullptr) << "a frame of no picture";

  backend.change(*maker, std::nullopt);
  std::shared_ptr<Nv12PixelBuffer> held = maker->makeFrame(pool);
  ASSERT_NE(held, nullptr);
  backend.change(*maker, RowSpan{8, 20});
  std::uint64_t rows = 0;
  EXPECT_EQ(maker->makeFrame(pool, &rows), nullptr);
  EXPECT_TRUE(maker->hasNewPicture());
  EXPECT_EQ(rows, 0u);

  held.reset();
  std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool, &rows);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(rows, 12u) << "the same buffer, short of the changed rows only";
  EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
  EXPECT_FALSE(maker->hasNewPicture());
  frame.reset();
  EXPECT_EQ(maker->makeFrame(pool), nullptr) << "the same picture twice";
}

TEST(FrameMaker, ABufferAHolderWroteIntoIsConvertedWhole) {
  const struct {
    const char* description;
    LockFlags lock;
    std::uint64_t rows;
  } cases[] = {
      {"locked to read", LockFlags::readOnly, 2},
      {"locked to write, and written", LockFlags::none, height},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto maker = makerFor({0, 1, 2}, width, height);
    ASSERT_NE(maker, nullptr);
    PixelBufferPool pool(width, height, 1);
    Backend backend({0, 1, 2}, false);
    backend.change(*maker, std::nullopt);
    {
      std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool);
      ASSERT_NE(frame, nullptr);
      ASSERT_EQ(frame->lockBaseAddress(c.lock), returnSuccess);
      if (c.lock != LockFlags::readOnly) {
        std::fill_n(frame->lumaForWriting(), frame->bytesPerRowOfPlane(0) * height, 0);
      }
      ASSERT_EQ(frame->unlockBaseAddress(c.lock), returnSuccess);
    }
    backend.change(*maker, RowSpan{30, 31});
    std::uint64_t rows = 0;
    std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool, &rows);
    ASSERT_NE(frame, nullptr);
    EXPECT_EQ(rows, c.rows);
    EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
  }
}

TEST(FrameMaker, SizesTheConverterCannotTakeAreAnError) {
  EXPECT_FALSE(FrameMaker::create(width, height, {0, 1, 2}, 63, 60).ok()) << "odd output width";
  EXPECT_FALSE(FrameMaker::create(0, height, {0, 1, 2}, 64, 60).ok()) << "no source";
}

}  // namespace
}  // namespace talvenor::platform::frames
