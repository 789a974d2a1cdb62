// Pictures made into pooled frames: every frame is the whole conversion of the newest picture,
// while a buffer that held an earlier frame is given only the rows it missed.

#include "frames/frame_maker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "turned_picture.h"

namespace talvenor::platform::frames {
namespace {

constexpr int width = 64;
constexpr int height = 60;

// The picture on the screen, upright, as B, G, R, X; each change gives its rows new colours.
class Scene {
 public:
  explicit Scene(int pictureWidth = width, int pictureHeight = height)
      : columns(pictureWidth),
        rows(pictureHeight),
        bgrx_(std::size_t{4} * static_cast<std::size_t>(columns * rows)) {
    paint({0, rows});
  }
  const int columns;  // the upright picture's size
  const int rows;

  void paint(RowSpan span) {
    ++version_;
    for (int y = span.first; y < span.end; ++y) {
      for (int x = 0; x < columns; ++x) {
        std::uint8_t* pixel = &bgrx_[(static_cast<std::size_t>(y) * columns + x) * 4];
        pixel[0] = static_cast<std::uint8_t>(x * 7 + y * 3 + version_ * 41);
        pixel[1] = static_cast<std::uint8_t>(x * 5 + y * 11 + version_ * 13 + 50);
        pixel[2] = static_cast<std::uint8_t>(x * 3 + y * 2 + version_ * 97 + 100);
        pixel[3] = 0;
      }
    }
  }

  const std::uint8_t* bgrx() const { return bgrx_.data(); }

  // The picture upside down, as the user sees a monitor turned over whose copies stay the same.
  void turnOver() {
    const std::size_t row = std::size_t{4} * static_cast<std::size_t>(columns);
    for (int y = 0; y < rows / 2; ++y) {
      std::swap_ranges(bgrx_.begin() + static_cast<std::ptrdiff_t>(row * y),
                       bgrx_.begin() + static_cast<std::ptrdiff_t>(row * (y + 1)),
                       bgrx_.begin() + static_cast<std::ptrdiff_t>(row * (rows - 1 - y)));
    }
  }

  // The picture as a backend gets it: turned by `orientation`, in `order`, the fourth byte 0x33.
  void writeArriving(ByteOrder order, Orientation orientation,
                     std::vector<std::uint8_t>& out) const {
    testing::Pixels upright{columns, rows, {}};
    for (std::size_t i = 0; i < bgrx_.size(); i += 4) {
      upright.pixels.push_back(bgrx_[i] | bgrx_[i + 1] << 8 | bgrx_[i + 2] << 16);
    }
    out = testing::bytesOf(testing::stored(upright, orientation), order,
                           arrivingStride(orientation), 0x33);
  }

  std::size_t arrivingStride(Orientation orientation) const {
    return std::size_t{4} * (swapsSides(orientation) ? rows : columns) + 12;  // padded rows
  }

 private:
  std::vector<std::uint8_t> bgrx_;
  int version_ = 0;
};

// Hands the scene's pictures to a maker as a backend does: the newest left alone until a frame
// is made of it, what changed said in the stored picture's pixels.
class Backend {
 public:
  Backend(ByteOrder order, Orientation orientation, Scene scene = Scene())
      : order_(order), orientation_(orientation), scene_(std::move(scene)) {}

  // The upright rows `changed` change; all of them, said as unknown, when null.
  void change(FrameMaker& maker, const std::optional<RowSpan>& changed) {
    const int columns = scene_.columns;
    const int rows = scene_.rows;
    scene_.paint(changed.value_or(RowSpan{0, rows}));
    scene_.writeArriving(order_, orientation_, arrived_);
    // Where the changed rows lie in the stored picture, found by turning a mask of them.
    Damage damage;
    if (changed) {
      testing::Pixels mask{columns, rows, {}};
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < columns; ++x) {
          mask.pixels.push_back(y >= changed->first && y < changed->end ? 1 : 0);
        }
      }
      const testing::Pixels turned = testing::stored(mask, orientation_);
      int left = turned.width, top = turned.height, right = 0, bottom = 0;
      for (int y = 0; y < turned.height; ++y) {
        for (int x = 0; x < turned.width; ++x) {
          if (!turned.at(x, y)) continue;
          left = std::min(left, x);
          top = std::min(top, y);
          right = std::max(right, x + 1);
          bottom = std::max(bottom, y + 1);
        }
      }
      damage.add(left, top, right - left, bottom - top);
    }
    maker.pictureChanged({.pixels = arrived_.data(),
                          .stride = scene_.arrivingStride(orientation_),
                          .orientation = orientation_},
                         changed ? &damage : nullptr);
  }

  void turnTo(Orientation orientation) { orientation_ = orientation; }
  const Scene& scene() const { return scene_; }

 private:
  ByteOrder order_;
  Orientation orientation_;
  Scene scene_;
  std::vector<std::uint8_t> arrived_;
};

// Empty when `frame` holds exactly what a converter makes of the whole scene, else where not.
std::string differenceFromConversion(Nv12PixelBuffer& frame, const Scene& scene) {
  const int outputWidth = static_cast<int>(frame.width());
  const int outputHeight = static_cast<int>(frame.height());
  auto converter = FrameConverter::create(scene.columns, scene.rows, outputWidth, outputHeight);
  if (!converter.ok()) return "no converter: " + converter.error().localizedDescription;
  const std::size_t lumaStride = frame.bytesPerRowOfPlane(0);
  const std::size_t chromaStride = frame.bytesPerRowOfPlane(1);
  std::vector<std::uint8_t> luma(lumaStride * frame.heightOfPlane(0));
  std::vector<std::uint8_t> chroma(chromaStride * frame.heightOfPlane(1));
  converter.value()->convert(scene.bgrx(), std::size_t{4} * static_cast<std::size_t>(scene.columns),
                             luma.data(), lumaStride, chroma.data(), chromaStride);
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
    std::vector<std::optional<RowSpan>> pictures;  // upright rows changed; null: all
  } steps[] = {
      {{std::nullopt}},                     // the first buffer, new
      {{RowSpan{8, 20}}},                   // the second, new
      {{RowSpan{30, 33}}},                  // the first, which missed [8, 20) too
      {{RowSpan{50, 51}, RowSpan{8, 20}}},  // the second: [30, 33) and both of these
      {{RowSpan{19, 31}}},                  // the first: [8, 31) and [50, 51)
      {{std::nullopt}},                     // the second: rows unknown, so all of them
      {{RowSpan{40, 42}}},                  // the first, which missed the unknown ones
      {{RowSpan{0, 0}}},                    // the second: nothing new, only [40, 42)
      {{RowSpan{0, 0}}},                    // the first, which missed nothing
  };
  // However the picture is turned, what changed is said in its stored pixels: mapped upright,
  // the same rows are converted.
  const struct {
    const char* description;
    int outputWidth;
    int outputHeight;
    std::vector<std::uint64_t> rows;  // converted for each step's frame
  } paths[] = {
      {"unscaled, bands of 2", width, height, {60, 60, 16, 18, 26, 60, 60, 2, 0}},
      {"halved, bands of 4", width / 2, height / 2, {60, 60, 20, 24, 28, 60, 60, 4, 0}},
      {"scaled by swscale, whole frames only", 50, 40, {60, 60, 60, 60, 60, 60, 60, 60, 60}},
  };
  for (const auto& path : paths) {
    for (const auto& order : orders) {
      for (const Orientation orientation : allOrientations) {
        SCOPED_TRACE(std::string(path.description) + ", " + order.description + ", " +
                     testing::nameOf(orientation));
        auto maker = makerFor(order.order, path.outputWidth, path.outputHeight);
        ASSERT_NE(maker, nullptr);
        PixelBufferPool pool(static_cast<std::size_t>(path.outputWidth),
                             static_cast<std::size_t>(path.outputHeight), 2);
        Backend backend(order.order, orientation);
        std::shared_ptr<Nv12PixelBuffer> held;
        for (std::size_t i = 0; i < std::size(steps); ++i) {
          SCOPED_TRACE("step " + std::to_string(i));
          for (const auto& changed : steps[i].pictures) backend.change(*maker, changed);
          ASSERT_TRUE(maker->hasNewPicture());
          // Every other frame into a buffer the backend took from the pool itself, before it
          // read the picture.
          std::uint64_t rows = 0;
          std::shared_ptr<Nv12PixelBuffer> frame =
              i % 2 ? maker->makeFrame(pool, pool.acquire(), &rows) : maker->makeFrame(pool, &rows);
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

// Turned pictures go through the converter a band of upright rows at a time: pictures taller
// than a band, odd sizes among them, changed across the bands' edges.
TEST(FrameMaker, TurnedPicturesTallerThanABandConvertWhole) {
  const struct {
    const char* description;
    int width;
    int height;
    int outputWidth;
    int outputHeight;
  } cases[] = {
      {"unscaled", 40, 1000, 40, 1000},
      {"two thirds", 42, 999, 28, 666},
      {"scaled by swscale, odd sides", 41, 999, 60, 80},
  };
  for (const auto& c : cases) {
    for (const Orientation orientation : allOrientations) {
      SCOPED_TRACE(std::string(c.description) + ", " + testing::nameOf(orientation));
      auto made = FrameMaker::create(c.width, c.height, {2, 1, 0}, c.outputWidth, c.outputHeight);
      ASSERT_TRUE(made.ok());
      FrameMaker& maker = **made;
      PixelBufferPool pool(static_cast<std::size_t>(c.outputWidth),
                           static_cast<std::size_t>(c.outputHeight), 1);
      Backend backend({2, 1, 0}, orientation, Scene(c.width, c.height));
      for (const std::optional<RowSpan> changed :
           {std::optional<RowSpan>(), std::optional(RowSpan{390, 430}),
            std::optional(RowSpan{0, 999}), std::optional(RowSpan{3, 4})}) {
        backend.change(maker, changed);
        std::shared_ptr<Nv12PixelBuffer> frame = maker.makeFrame(pool);
        ASSERT_NE(frame, nullptr);
        EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
      }
    }
  }
}

TEST(FrameMaker, PicturesThatTurnBetweenCopiesStayWhole) {
  // A new orientation changes every upright row, whatever the stored picture's damage says.
  const struct {
    std::optional<RowSpan> changed;
    Orientation orientation;
  } steps[] = {
      {std::nullopt, Orientation::normal},        {RowSpan{8, 20}, Orientation::turned180},
      {RowSpan{40, 41}, Orientation::turned180},  {RowSpan{0, 60}, Orientation::flipped},
      {RowSpan{10, 12}, Orientation::flipped180}, {RowSpan{10, 12}, Orientation::normal},
  };
  for (const auto& order : orders) {
    SCOPED_TRACE(order.description);
    auto maker = makerFor(order.order, width, height);
    ASSERT_NE(maker, nullptr);
    PixelBufferPool pool(width, height, 1);
    Backend backend(order.order, Orientation::normal);
    for (std::size_t i = 0; i < std::size(steps); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      backend.turnTo(steps[i].orientation);
      backend.change(*maker, steps[i].changed);
      std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool);
      ASSERT_NE(frame, nullptr);
      EXPECT_EQ(differenceFromConversion(*frame, backend.scene()), "");
    }
  }
}

// Damage tells what changed in the stored picture: a producer that only says the same copy is now
// turned over changes every upright row though no stored pixel changed.
TEST(FrameMaker, ANewOrientationOfTheSameCopyChangesEveryRow) {
  auto maker = makerFor({0, 1, 2}, width, height);
  ASSERT_NE(maker, nullptr);
  PixelBufferPool pool(width, height, 1);
  Scene scene;
  std::vector<std::uint8_t> stored;
  scene.writeArriving({0, 1, 2}, Orientation::normal, stored);
  const std::size_t stride = scene.arrivingStride(Orientation::normal);
  maker->pictureChanged({stored.data(), stride, Orientation::normal}, nullptr);
  ASSERT_NE(maker->makeFrame(pool), nullptr);

  const Damage nothing;
  maker->pictureChanged({stored.data(), stride, Orientation::flipped180}, &nothing);
  scene.turnOver();
  std::uint64_t rows = 0;
  std::shared_ptr<Nv12PixelBuffer> frame = maker->makeFrame(pool, &rows);
  ASSERT_NE(frame, nullptr);
  EXPECT_EQ(rows, std::uint64_t{height});
  EXPECT_EQ(differenceFromConversion(*frame, scene), "");
}

TEST(FrameMaker, AHeldPoolGivesNoFrameAndThePictureStaysNew) {
  auto maker = makerFor({0, 1, 2}, width, height);
  ASSERT_NE(maker, nullptr);
  PixelBufferPool pool(width, height, 1);
  Backend backend({0, 1, 2}, Orientation::normal);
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
    Backend backend({0, 1, 2}, Orientation::normal);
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
