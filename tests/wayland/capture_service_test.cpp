// The Wayland capture service against headless sway: what its streams deliver, which outputs
// they copy, how little they do while nothing changes, and the ways a stream stops.

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/wayland/output_list.h"
#include "backends/wayland/screencopy/screencopy_stream.h"
#include "backends/wayland/wayland_capture_service.h"
#include "capture_harness.h"
#include "frames/frame_converter.h"
#include "painting_client.h"
#include "support/ending_catalogue.h"
#include "sway_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

constexpr auto frameDeadline = 5s;  // generous: a loaded machine

Rgb rgbOf(std::uint32_t colour) {
  return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
          static_cast<std::uint8_t>(colour)};
}

// What the tool's converter makes of `background` with `square` on it, as a Frame.
Frame expectedFrame(std::uint32_t width, std::uint32_t height, std::uint32_t background,
                    const PaintingClient::Square& square, int outputWidth, int outputHeight) {
  std::vector<std::uint8_t> bgrx(std::size_t{width} * height * 4);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const bool inSquare = std::int64_t{x} >= square.x &&
                            std::int64_t{x} < square.x + square.size &&
                            std::int64_t{y} >= square.y && std::int64_t{y} < square.y + square.size;
      const std::uint32_t colour = inSquare ? square.colour : background;
      std::uint8_t* pixel = &bgrx[(std::size_t{y} * width + x) * 4];
      pixel[0] = static_cast<std::uint8_t>(colour);
      pixel[1] = static_cast<std::uint8_t>(colour >> 8);
      pixel[2] = static_cast<std::uint8_t>(colour >> 16);
      pixel[3] = 0;
    }
  }
  Frame frame;
  frame.width = static_cast<std::size_t>(outputWidth);
  frame.height = static_cast<std::size_t>(outputHeight);
  frame.luma.resize(frame.width * frame.height);
  frame.chroma.resize(frame.width * frame.height / 2);
  auto converter = platform::frames::FrameConverter::create(
      static_cast<int>(width), static_cast<int>(height), outputWidth, outputHeight);
  EXPECT_TRUE(converter.ok());
  if (converter.ok()) {
    (*converter)
        ->convert(bgrx.data(), std::size_t{width} * 4, frame.luma.data(), frame.width,
                  frame.chroma.data(), frame.width);
  }
  return frame;
}

bool samePicture(const Frame& a, const Frame& b) {
  return a.width == b.width && a.height == b.height && a.luma == b.luma && a.chroma == b.chroma;
}

// A started stream with counters, or its start error.
struct CountedCapture {
  platform::wayland::CaptureCounters counters;
  platform::SerialQueue queue{"com.talvenor.tests.wayland-frames"};
  FrameCollector collector;
  std::unique_ptr<platform::Stream> stream;
  std::optional<base::Error> startError;  // set when the start failed
};

void startCountedCapture(CountedCapture& capture, const std::string& socketPath,
                         std::uint32_t displayID,
                         const platform::StreamConfiguration& configuration) {
  capture.stream = platform::wayland::makeStream(
      {socketPath, std::nullopt}, platform::ContentFilter({.displayID = displayID}, {}),
      configuration, capture.collector, &capture.counters);
  EXPECT_TRUE(
      capture.stream
          ->addStreamOutput(capture.collector, platform::StreamOutputType::screen, capture.queue)
          .ok());
  auto started = std::make_shared<std::promise<std::optional<base::Error>>>();
  auto future = started->get_future();
  capture.stream->startCapture([started](const base::Status& status) {
    started->set_value(status.ok() ? std::nullopt : std::optional<base::Error>(status.error()));
  });
  if (future.wait_for(frameDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "the start did not complete";
    return;
  }
  capture.startError = future.get();
}

// Headless sway with two outputs, a painting client on each, and the service on it.
class WaylandCaptureService : public ::testing::Test {
 protected:
  static constexpr std::uint32_t firstColour = 0x3366cc;
  static constexpr std::uint32_t secondColour = 0xcc6633;

  void SetUp() override {
    if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
    std::string failure;
    sway_ = SwayServer::start(
        {.outputs = {"mode 1280x720 position 0 0", "mode 640x480 position 1280 0"},
         .scanout = scanout_},
        &failure);
    ASSERT_TRUE(sway_) << failure;
    first_ = PaintingClient::start(sway_->socketPath(), "HEADLESS-1", &failure);
    ASSERT_TRUE(first_) << failure;
    second_ = PaintingClient::start(sway_->socketPath(), "HEADLESS-2", &failure);
    ASSERT_TRUE(second_) << failure;
    ASSERT_TRUE(first_->paint(firstColour, std::nullopt, &failure)) << failure;
    ASSERT_TRUE(second_->paint(secondColour, std::nullopt, &failure)) << failure;
    service_ = platform::wayland::makeCaptureService({sway_->socketPath(), std::nullopt});
  }

  // A started stream of `displayID` with counters, or its start error.
  std::unique_ptr<CountedCapture> startCounted(std::uint32_t displayID,
                                               const platform::StreamConfiguration& configuration) {
    auto capture = std::make_unique<CountedCapture>();
    startCountedCapture(*capture, sway_->socketPath(), displayID, configuration);
    return capture;
  }

  static std::uint32_t idOf(const char* name) { return platform::wayland::displayIdForName(name); }

  bool scanout_ = false;  // set before SetUp: the fullscreen windows shown directly
  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<PaintingClient> first_;
  std::unique_ptr<PaintingClient> second_;
  std::unique_ptr<platform::CaptureService> service_;
};

TEST_F(WaylandCaptureService, ListsEveryOutputAtItsPixelSize) {
  const auto displays = displaysOf(*service_);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_EQ(displays[0].displayID, idOf("HEADLESS-1"));
  EXPECT_EQ(displays[0].width, 1280);
  EXPECT_EQ(displays[0].height, 720);
  EXPECT_EQ(displays[1].displayID, idOf("HEADLESS-2"));
  EXPECT_EQ(displays[1].width, 640);
  EXPECT_EQ(displays[1].height, 480);
}

TEST_F(WaylandCaptureService, CapturesEachOutputByItsId) {
  const struct {
    const char* description;
    const char* output;
    std::uint32_t colour;
    int width;  // the output's aspect ratio: no bars
    int height;
  } cases[] = {
      {"the first output", "HEADLESS-1", firstColour, 640, 360},
      {"the second output", "HEADLESS-2", secondColour, 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto capture = startCapture(*service_, idOf(c.output), toolConfiguration(c.width, c.height));
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    const auto frame = capture->collector.waitForFrame(
        0, [&](const Frame& f) { return uniformly(f, bt709VideoRange(rgbOf(c.colour))); },
        std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
    EXPECT_TRUE(frame) << "no frame of the output's colour";
    const auto frames = capture->collector.frames();
    ASSERT_FALSE(frames.empty());
    EXPECT_EQ(frames.front().status, static_cast<std::int64_t>(platform::FrameStatus::started));
  }
}

TEST_F(WaylandCaptureService, ColoursAreWithinOneOfTheFormula) {
  const struct {
    const char* description;
    std::uint32_t colour;
  } cases[] = {
      {"black", 0x000000}, {"white", 0xffffff}, {"red", 0xff0000},
      {"green", 0x00ff00}, {"blue", 0x0000ff},  {"grey", 0x808080},
  };
  auto capture = startCapture(*service_, idOf("HEADLESS-2"), toolConfiguration(640, 480));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::size_t seen = capture->collector.frameCount();
    std::string failure;
    ASSERT_TRUE(second_->paint(c.colour, std::nullopt, &failure)) << failure;
    const auto frame = capture->collector.waitForFrame(
        seen, [&](const Frame& f) { return uniformly(f, bt709VideoRange(rgbOf(c.colour))); },
        std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
    EXPECT_TRUE(frame);
  }
}

TEST_F(WaylandCaptureService, AnUnknownIdFailsTheStart) {
  auto capture = startCapture(*service_, 12345, toolConfiguration(640, 480));
  ASSERT_TRUE(capture->startError);
  EXPECT_NE(capture->startError->localizedDescription.find("has no display 12345"),
            std::string::npos)
      << capture->startError->localizedDescription;
}

// A small change converts a few rows into a buffer that held an earlier frame: the frame must
// still be the whole picture converted, in every buffer of the pool as it comes round again.
TEST_F(WaylandCaptureService, ASmallChangeGivesTheWholePictureConverted) {
  const struct {
    const char* description;
    int width;
    int height;
  } cases[] = {
      {"at the output's size", 640, 480},
      {"halved", 320, 240},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    auto capture = startCounted(idOf("HEADLESS-2"), toolConfiguration(c.width, c.height, 60));
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    PaintingClient::Square square{.x = 100, .y = 50, .size = 32, .colour = 0xff8800};
    for (int move = 0; move < 6; ++move) {
      SCOPED_TRACE("move " + std::to_string(move));
      square.x += 37;
      square.y += 29;
      const std::size_t seen = capture->collector.frameCount();
      std::string failure;
      ASSERT_TRUE(second_->paint(secondColour, square, &failure)) << failure;
      const Frame expected = expectedFrame(640, 480, secondColour, square, c.width, c.height);
      const auto frame = capture->collector.waitForFrame(
          seen, [&](const Frame& f) { return samePicture(f, expected); },
          std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
      EXPECT_TRUE(frame) << "no frame equal to the whole picture converted";
    }
    // The moves converted the square's rows, not whole pictures.
    const std::uint64_t frames = capture->counters.frames.load();
    const std::uint64_t rows = capture->counters.convertedRows.load();
    EXPECT_LT(rows, std::uint64_t{480} * 3 + (frames - 1) * 480u / 2) << frames << " frames";
  }
}

TEST_F(WaylandCaptureService, AStillScreenCostsNoCopy) {
  auto capture = startCounted(idOf("HEADLESS-2"), toolConfiguration(640, 480, 60));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  ASSERT_TRUE(capture->collector.waitUntil(
      [](const std::vector<Frame>& frames) { return frames.size() >= 2; },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)));
  std::this_thread::sleep_for(500ms);  // thirty frame intervals with nothing drawn
  EXPECT_EQ(capture->counters.copies.load(), 1u);
  EXPECT_EQ(capture->counters.frames.load(), 1u);
  std::string failure;
  ASSERT_TRUE(second_->paint(0x102030, std::nullopt, &failure)) << failure;
  EXPECT_TRUE(capture->collector.waitUntil(
      [](const std::vector<Frame>& frames) { return frames.size() >= 3; },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)));
  EXPECT_EQ(capture->counters.copies.load(), 2u);
}

// The same outputs with each fullscreen window shown directly, as on a user's sway.
class WaylandCaptureServiceScannedOut : public WaylandCaptureService {
 protected:
  WaylandCaptureServiceScannedOut() { scanout_ = true; }
};

// A window that sway shows directly and that presents the same picture again is reported
// changed everywhere on every copy: such copies convert no rows, and a change, down to one pixel
// at the end of a row, still gives the whole picture converted.
TEST_F(WaylandCaptureServiceScannedOut, AStillFullscreenPictureConvertsNoRows) {
  auto capture = startCounted(idOf("HEADLESS-2"), toolConfiguration(640, 480, 60));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  std::string failure;
  constexpr auto whole = PaintingClient::Damage::whole;
  PaintingClient::Square square{.x = 0, .y = 0, .size = 1, .colour = 0xff8800};
  ASSERT_TRUE(second_->paint(secondColour, square, &failure, whole)) << failure;
  ASSERT_TRUE(capture->collector.waitForFrame(
      0,
      [&](const Frame& f) {
        return samePicture(f, expectedFrame(640, 480, secondColour, square, 640, 480));
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)));

  const auto paintStill = [&](int times) {
    for (int i = 0; i < times; ++i) {
      if (!second_->paint(secondColour, square, &failure, whole)) return false;
    }
    return true;
  };
  ASSERT_TRUE(paintStill(5)) << failure;  // copies of the first picture still on their way
  const std::uint64_t copiesBefore = capture->counters.copies.load();
  const std::uint64_t rowsBefore = capture->counters.convertedRows.load();
  ASSERT_TRUE(paintStill(30)) << failure;
  const std::uint64_t stillCopies = capture->counters.copies.load() - copiesBefore;
  const std::uint64_t stillRows = capture->counters.convertedRows.load() - rowsBefore;
  // sway copied the still picture again and again, reported as changed everywhere...
  EXPECT_GE(stillCopies, 10u);
  // ... and none of it (less than one picture in all) was converted again.
  EXPECT_LT(stillRows, 480u) << stillCopies << " copies";

  const struct {
    const char* description;
    PaintingClient::Square square;
  } changes[] = {
      {"one pixel, the last of the last row", {.x = 639, .y = 479, .size = 1, .colour = 0xff8800}},
      {"one pixel, the last of a row inside", {.x = 639, .y = 200, .size = 1, .colour = 0x00ff00}},
      {"a square", {.x = 300, .y = 100, .size = 32, .colour = 0x0000ff}},
  };
  const std::uint64_t rowsBeforeChanges = capture->counters.convertedRows.load();
  for (const auto& change : changes) {
    SCOPED_TRACE(change.description);
    square = change.square;
    const std::size_t seen = capture->collector.frameCount();
    ASSERT_TRUE(second_->paint(secondColour, square, &failure, whole)) << failure;
    const Frame expected = expectedFrame(640, 480, secondColour, square, 640, 480);
    EXPECT_TRUE(capture->collector.waitForFrame(
        seen, [&](const Frame& f) { return samePicture(f, expected); },
        std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)))
        << "no frame equal to the whole picture converted";
  }
  // Each change converted its own rows (and those a pool buffer had missed), not the picture.
  EXPECT_LT(capture->counters.convertedRows.load() - rowsBeforeChanges, 480u);
}

// A picture that changes all the time is copied at most once a frame interval.
TEST_F(WaylandCaptureService, CopiesAtMostOnceAFrameInterval) {
  auto capture = startCounted(idOf("HEADLESS-2"), toolConfiguration(640, 480, 10));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  const auto began = std::chrono::steady_clock::now();
  std::string failure;
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(
        second_->paint(0x101010u * static_cast<std::uint32_t>(i % 15), std::nullopt, &failure))
        << failure;
  }
  const auto took = std::chrono::steady_clock::now() - began;
  const std::uint64_t copies = capture->counters.copies.load();
  // The first copy at the start, then one a tenth of a second (one more for where the
  // intervals fall).
  const auto intervals = static_cast<std::uint64_t>(took / 100ms);
  EXPECT_LE(copies, intervals + 2)
      << "in " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  EXPECT_GE(copies, 2u);
}

TEST_F(WaylandCaptureService, StopsOnceWhenTheCompositorGoes) {
  auto capture = startCapture(*service_, idOf("HEADLESS-2"), toolConfiguration(640, 480));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  ASSERT_TRUE(capture->collector.waitUntil(
      [](const std::vector<Frame>& frames) { return frames.size() >= 2; },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)));
  ::kill(-sway_->processGroup(), SIGKILL);
  const auto stop = capture->collector.waitForStop(
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
  ASSERT_TRUE(stop) << "no stop";
  EXPECT_EQ(*stop, catalogue::stoppedBy(catalogue::compositorLost(sway_->socketPath()),
                                        "HEADLESS-2", idOf("HEADLESS-2")));
}

// Headless sway with one output that swaymsg turns, the painting client fullscreen on it: the
// stream shows the output upright, as the user sees it (and grim -o shows it).
class TurnedOutput : public ::testing::Test {
 protected:
  static constexpr std::uint32_t background = 0x2050a0;
  // Off every axis of the output, so each of the eight transforms puts it somewhere else.
  static constexpr PaintingClient::Square square{.x = 30, .y = 20, .size = 48, .colour = 0xf0c020};
  // The frames asked for: the picture at its own size either way, with bars.
  static constexpr int outputWidth = 320;
  static constexpr int outputHeight = 320;

  struct Transform {
    const char* name;  // as swaymsg takes it
    bool quarter;      // 90 or 270 degrees: the upright picture is 240x320
  };
  static constexpr Transform transforms[] = {
      {"normal", false},  {"90", true},         {"180", false},         {"270", true},
      {"flipped", false}, {"flipped-90", true}, {"flipped-180", false}, {"flipped-270", true},
  };

  void SetUp() override {
    if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
    std::string failure;
    sway_ = SwayServer::start({.outputs = {"mode 320x240 position 0 0"}}, &failure);
    ASSERT_TRUE(sway_) << failure;
    client_ = PaintingClient::start(sway_->socketPath(), "HEADLESS-1", &failure);
    ASSERT_TRUE(client_) << failure;
  }

  // Turns the output, waits for the window to take the upright size and paints the picture
  // (the whole window damaged when its size changed, else only the square's places).
  void turnAndPaint(const Transform& transform, const PaintingClient::Square& drawn) {
    std::string failure;
    ASSERT_TRUE(sway_->command({"output", "HEADLESS-1", "transform", transform.name}, &failure))
        << failure;
    ASSERT_TRUE(
        client_->awaitSize(transform.quarter ? 240 : 320, transform.quarter ? 320 : 240, &failure))
        << failure;
    ASSERT_TRUE(client_->paint(background, drawn, &failure)) << failure;
  }

  Frame expected(const Transform& transform, const PaintingClient::Square& drawn) const {
    return expectedFrame(transform.quarter ? 240 : 320, transform.quarter ? 320 : 240, background,
                         drawn, outputWidth, outputHeight);
  }

  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<PaintingClient> client_;
};

TEST_F(TurnedOutput, EachTransformStreamsTheUprightPicture) {
  auto service = platform::wayland::makeCaptureService({sway_->socketPath(), std::nullopt});
  for (const Transform& transform : transforms) {
    SCOPED_TRACE(transform.name);
    turnAndPaint(transform, square);
    // The lister's size is the upright one too.
    const auto displays = displaysOf(*service);
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_EQ(displays[0].width, transform.quarter ? 240 : 320);
    EXPECT_EQ(displays[0].height, transform.quarter ? 320 : 240);

    auto capture = startCapture(*service, platform::wayland::displayIdForName("HEADLESS-1"),
                                toolConfiguration(outputWidth, outputHeight));
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    const Frame want = expected(transform, square);
    const auto frame = capture->collector.waitForFrame(
        0, [&](const Frame& f) { return samePicture(f, want); },
        std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
    EXPECT_TRUE(frame) << "no frame of the upright picture";
  }
}

// A stream goes on through turns: the frames after each are upright at the new aspect with no
// rows left of the picture before; then a moving square converts only the rows it changed,
// its damage mapped through the transform.
TEST_F(TurnedOutput, AStreamFollowsTurnsAndTheirDamage) {
  turnAndPaint(transforms[0], square);
  auto capture = std::make_unique<CountedCapture>();
  startCountedCapture(*capture, sway_->socketPath(),
                      platform::wayland::displayIdForName("HEADLESS-1"),
                      toolConfiguration(outputWidth, outputHeight, 60));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  for (const Transform& transform : {transforms[1], transforms[6], transforms[3], transforms[2],
                                     transforms[5], transforms[7], transforms[4], transforms[0]}) {
    SCOPED_TRACE(transform.name);
    const std::size_t seen = capture->collector.frameCount();
    turnAndPaint(transform, square);
    const Frame turned = expected(transform, square);
    EXPECT_TRUE(capture->collector.waitForFrame(
        seen, [&](const Frame& f) { return samePicture(f, turned); },
        std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)))
        << "no frame of the turned picture";

    const std::uint64_t rowsBefore = capture->counters.convertedRows.load();
    const std::uint64_t framesBefore = capture->counters.frames.load();
    PaintingClient::Square moved = square;
    for (int move = 0; move < 4; ++move) {
      SCOPED_TRACE("move " + std::to_string(move));
      moved.x += 23;
      moved.y += 17;
      const std::size_t before = capture->collector.frameCount();
      std::string failure;
      ASSERT_TRUE(client_->paint(background, moved, &failure)) << failure;
      const Frame want = expected(transform, moved);
      EXPECT_TRUE(capture->collector.waitForFrame(
          before, [&](const Frame& f) { return samePicture(f, want); },
          std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)))
          << "no frame with the square moved";
    }
    // Each move changes the rows of the square's two places, 48 + 17 upright rows; a buffer of
    // the pool gets those it missed. Whole pictures would be 320 or 240 rows a frame.
    const std::uint64_t frames = capture->counters.frames.load() - framesBefore;
    const std::uint64_t rows = capture->counters.convertedRows.load() - rowsBefore;
    EXPECT_LE(rows, frames * 2 * (48 + 17 + 2)) << frames << " frames";
    EXPECT_GE(frames, 4u);
  }
}

// Nested in another sway, each output is a window there: closing it unplugs the output.
TEST(WaylandCaptureServiceUnplug, AnOutputUnpluggedStopsTheStreamNamingIt) {
  if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
  std::string failure;
  const auto host = SwayServer::start({}, &failure);
  ASSERT_TRUE(host) << failure;
  const auto nested = SwayServer::start(
      {.outputs = {"position 0 0", "position 1000 0"}, .nestedIn = host->socketPath()}, &failure);
  ASSERT_TRUE(nested) << failure;
  auto service = platform::wayland::makeCaptureService({nested->socketPath(), std::nullopt});
  auto capture = startCapture(*service, platform::wayland::displayIdForName("WL-2"),
                              toolConfiguration(320, 240));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  ASSERT_TRUE(capture->collector.waitUntil(
      [](const std::vector<Frame>& frames) { return frames.size() >= 2; },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline)));

  ASSERT_TRUE(host->command({"[title=\"wlroots - WL-2\"]", "kill"}, &failure)) << failure;
  const auto stop = capture->collector.waitForStop(
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
  ASSERT_TRUE(stop) << "no stop";
  EXPECT_EQ(*stop, catalogue::displayGone("WL-2", platform::wayland::displayIdForName("WL-2")));
  // The other output goes on.
  EXPECT_EQ(displaysOf(*service).size(), 1u);
}

}  // namespace
}  // namespace talvenor::testing
