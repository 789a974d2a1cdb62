// X11 capture streams against real Xvfb servers: pictures, statuses, timing, the buffer pool,
// configuration errors and the ways a stream stops.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>

#include "backends/x11/grab_method.h"
#include "backends/x11/x11_capture_service.h"
#include "capture_harness.h"
#include "frames/frame_converter.h"
#include "support/ending_catalogue.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
using platform::x11::GrabMethod;

constexpr auto frameDeadline = 5s;  // generous: a loaded CI machine
// Frame statuses are compared as plain 64-bit integers, so the two enum values the tests expect
// are cast once here.
constexpr std::int64_t started = static_cast<std::int64_t>(platform::FrameStatus::started);
constexpr std::int64_t complete = static_cast<std::int64_t>(platform::FrameStatus::complete);

constexpr Rgb black{0, 0, 0};
constexpr Rgb white{255, 255, 255};
constexpr Rgb red{255, 0, 0};
constexpr Rgb green{0, 255, 0};
constexpr Rgb blue{0, 0, 255};
constexpr Rgb grey{128, 128, 128};

// A server, a client that paints on it and the service under test.
struct Rig {
  // Members are destroyed in reverse order of declaration: the service goes first, then the
  // painting client, and the server last, so that both still have a server to talk to while they
  // close.
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XClient> client;
  std::unique_ptr<platform::CaptureService> service;

  // False as soon as one of the three is missing. makeRig can return a half-filled rig, so a test
  // has to check this before it uses a member.
  explicit operator bool() const { return server && client && service; }
  // Asks the service anew at each call and gives 0 when it lists no display at that index. A test
  // that switches the output off or kills the server therefore has to take the ID beforehand.
  std::uint32_t display(std::size_t index = 0) {
    const auto displays = displaysOf(*service);
    return index < displays.size() ? displays[index].displayID : 0;
  }
};

// Starts the server, then the painter, then the service, since the later two need the server's
// name. A failure here is recorded without ending the test, because gtest's ASSERT macros cannot
// return from a function that has a result; the caller ends the test with ASSERT_TRUE on the rig.
Rig makeRig(const XvfbServer::Options& options = {}, GrabMethod method = GrabMethod::automatic,
            bool overTcp = false) {
  Rig setup;
  std::string failure;
  setup.server = XvfbServer::start(options, &failure);
  if (!setup.server) {
    ADD_FAILURE() << failure;
    return setup;
  }
  setup.client = XClient::connect(setup.server->displayName());
  EXPECT_TRUE(setup.client);
  // With a host in front, a name such as ":5" becomes "localhost:5", which X clients reach over
  // TCP instead of the Unix socket. The painter above keeps the plain name, so it can draw even
  // where TCP is refused.
  const std::string name = (overTcp ? "localhost" : "") + setup.server->displayName();
  setup.service = platform::x11::makeCaptureService(name, method);
  return setup;
}

// Waits for a uniform frame of the expected colour. Callers read `seen` from frameCount() before
// they draw: read afterwards, it could already count the frame that shows the drawing, and the
// wait would then look past it. Passing 0 accepts a match from the first frame on, which suits a
// picture painted before the start. The result is empty when the deadline passes.
std::optional<Frame> waitForPicture(RunningCapture& capture, std::size_t seen, Ycbcr expected) {
  return capture.collector.waitForFrame(
      seen, [&](const Frame& frame) { return uniformly(frame, expected); },
      std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
}

// Text for failure messages. It searches a local copy of the frames from the back for one with a
// picture, because a sample such as the started one has none. The int casts make the stream print
// numbers where a byte would print as a character.
std::string describeCentre(RunningCapture& capture) {
  const auto frames = capture.collector.frames();
  const auto last = std::find_if(frames.rbegin(), frames.rend(),
                                 [](const Frame& frame) { return frame.hasImage; });
  if (last == frames.rend()) return "no frame with a picture";
  const std::size_t x = last->width / 2;
  const std::size_t y = last->height / 2;
  std::ostringstream text;
  text << "last frame's centre: Y " << int{last->y(x, y)} << " Cb " << int{last->cb(x, y)} << " Cr "
       << int{last->cr(x, y)};
  return text.str();
}

// A capture of the rig's first display that has started and delivered two frames, so that its
// picture has settled; null, with the reason as a test failure, when it does not get there.
std::unique_ptr<RunningCapture> streamingCapture(
    Rig& setup, const platform::StreamConfiguration& configuration) {
  auto capture = startCapture(*setup.service, setup.display(), configuration);
  if (capture->startError) {
    ADD_FAILURE() << "the start failed: " << capture->startError->localizedDescription;
    return nullptr;
  }
  // Two, because the first sample only announces the start and carries no image; the second is the
  // first complete picture. Tests that index frames[1] after this call rely on it.
  if (!capture->collector.waitUntil([](const auto& frames) { return frames.size() >= 2; },
                                    5000ms)) {
    ADD_FAILURE() << "fewer than two frames within 5 s";
    return nullptr;
  }
  return capture;
}

struct ColourCase {
  std::string description;
  Rgb colour;
};

// One way of reading the screen: the method asked for, on a server with these arguments.
struct GrabCase {
  // Becomes the suffix of the test's name through the generator given to INSTANTIATE_TEST_SUITE_P,
  // so it must be unique among the cases and hold nothing but letters, digits and underscores.
  std::string name;
  GrabMethod method;
  std::vector<std::string> serverArguments;
};

// gtest finds this function by argument lookup when it prints a parameter. Without it, a failure
// would show the struct as raw bytes.
void PrintTo(const GrabCase& grabCase, std::ostream* out) { *out << grabCase.name; }

// Each TEST_P on this fixture runs once for each GrabCase in the instantiation further down, so a
// way of reading the screen is covered by adding one line there.
class X11CaptureByGrabMethod : public ::testing::TestWithParam<GrabCase> {
 protected:
  // Passes both halves of the case on: the server's arguments and the method asked for. The screen
  // stays at its default; a test that needs another size builds its rig itself and has to pass
  // both halves too.
  Rig makeRigForCase() {
    return makeRig({.arguments = GetParam().serverArguments}, GetParam().method);
  }
};

// Video range puts black at Y 16 and white at Y 235, with neutral chroma at 128. Grey 128 lands
// near 16 + 219 * 128 / 255, about 126. The saturated colours move Cb and Cr far from neutral, so
// swapped channels or a wrong matrix would show.
TEST_P(X11CaptureByGrabMethod, SolidColoursGiveBt709VideoRangeValues) {
  Rig setup = makeRigForCase();
  ASSERT_TRUE(setup);
  auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(1280, 720));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;

  const std::vector<ColourCase> cases = {
      {"black", black},
      {"white", white},
      {"red", red},
      {"green", green},
      {"blue", blue},
      {"grey", grey},
      {"teal", {0, 128, 128}},
      {"orange", {250, 140, 20}},
  };
  for (const ColourCase& c : cases) {
    SCOPED_TRACE(c.description);
    // Taken before the fill, so that a frame delivered while fillRoot is still running counts as
    // new.
    const std::size_t seen = capture->collector.frameCount();
    setup.client->fillRoot(0, c.colour);
    // The pointer rests at the centre; a uniform frame also shows no cursor was drawn.
    EXPECT_TRUE(waitForPicture(*capture, seen, bt709VideoRange(c.colour)))
        << describeCentre(*capture);
  }
}

// The colour is painted before the capture starts, so a match may come from the first frame on.
// The match also needs the whole frame to be uniform, which holds only if the scaled picture fills
// the output without bars.
TEST_P(X11CaptureByGrabMethod, ScaledPictureKeepsItsColour) {
  Rig setup = makeRigForCase();
  ASSERT_TRUE(setup);
  setup.client->fillRoot(0, {200, 30, 90});
  auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(640, 360));
  ASSERT_FALSE(capture->startError);
  EXPECT_TRUE(waitForPicture(*capture, 0, bt709VideoRange({200, 30, 90})))
      << describeCentre(*capture);
}

// Larger than 1920x1080, and not a whole number of any block size a reader might use.
constexpr const char* largeScreen = "2560x1448x24";

// Stripes whose edges fall anywhere in the picture must each come out on their own rows, at
// every size up to the largest root a display can have.
TEST_P(X11CaptureByGrabMethod, StripesLandOnTheirOwnRows) {
  struct Case {
    const char* description;
    int screenWidth;
    int screenHeight;
    int outputWidth;
    int outputHeight;
    int stripeRows;  // even, so no chroma block straddles two stripes; the last may be short
  };
  // The stripe height is chosen so that eight stripes cover the screen. In the first case 8 * 182
  // = 1456 rows, 8 more than the screen has, so the last stripe shows 174. In the second 8 * 1024
  // = 8192 fits exactly, and each stripe takes 512 rows of the halved picture.
  const Case cases[] = {
      {"larger than 1080p", 2560, 1448, 2560, 1448, 182},
      {"the largest root, halved", 8192, 8192, 4096, 4096, 1024},
  };
  // One colour for each stripe, from the top down. Neighbours differ clearly, so a block of rows
  // put in the wrong place cannot pass for the right one.
  const std::vector<Rgb> colours = {red,  green,          blue,  white,
                                    grey, {250, 140, 20}, black, {0, 128, 128}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string screen =
        std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight) + "x24";
    Rig setup =
        makeRig({.screens = {screen}, .arguments = GetParam().serverArguments}, GetParam().method);
    ASSERT_TRUE(setup);
    for (std::size_t i = 0; i < colours.size(); ++i) {
      // The stripes are windows stacked down the screen, the i-th starting at row i * stripeRows.
      // The last one may reach below the screen's edge, where the server clips it.
      setup.client->showWindow(0, 0, static_cast<int>(i) * c.stripeRows, c.screenWidth,
                               c.stripeRows, colours[i]);
    }
    auto capture = startCapture(*setup.service, setup.display(),
                                toolConfiguration(c.outputWidth, c.outputHeight));
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    // The started sample has no image, so the count alone is not enough: the last frame is the one
    // compared below and has to carry a picture. The limit is longer than elsewhere because the
    // largest root is 8192 x 8192 pixels.
    ASSERT_TRUE(capture->collector.waitUntil(
        [](const auto& frames) { return frames.size() >= 2 && frames.back().hasImage; }, 10000ms));
    const Frame frame = capture->collector.frames().back();
    for (std::size_t row = 0; row < frame.height; ++row) {
      // Maps an output row back to the screen row it came from. In the halved case output row 511
      // gives 1022, still stripe 0, and row 512 gives 1024, the first row of stripe 1. In the
      // unscaled case the row maps to itself.
      const std::size_t sourceRow = row * static_cast<std::size_t>(c.screenHeight) / frame.height;
      const Ycbcr expected = bt709VideoRange(colours[sourceRow / c.stripeRows]);
      // Every row is checked, but one column in seven, which keeps a 4096 x 4096 frame affordable.
      // The odd step lands on both even and odd columns.
      for (std::size_t x = 0; x < frame.width; x += 7) {
        const bool near = std::abs(frame.y(x, row) - expected.y) <= 1 &&
                          std::abs(frame.cb(x, row) - expected.cb) <= 1 &&
                          std::abs(frame.cr(x, row) - expected.cr) <= 1;
        // A fatal check inside the loops, so the first wrong sample ends the test with its
        // position instead of printing millions of lines.
        ASSERT_TRUE(near) << "row " << row << " column " << x << ": Y " << int{frame.y(x, row)}
                          << ", expected " << expected.y;
      }
    }
  }
}

// The last case starts the server with MIT-SHM switched off while asking for the automatic method,
// so the same expectations have to hold when shared memory is not on offer.
INSTANTIATE_TEST_SUITE_P(
    Methods, X11CaptureByGrabMethod,
    ::testing::Values(
        GrabCase{"automatic", GrabMethod::automatic, {}},
        GrabCase{"systemVSharedMemory", GrabMethod::systemVSharedMemory, {}},
        GrabCase{"getImage", GrabMethod::getImage, {}},
        GrabCase{"automaticWithoutMitShm", GrabMethod::automatic, {"-extension", "MIT-SHM"}}),
    [](const ::testing::TestParamInfo<GrabCase>& param) { return param.param.name; });

TEST(X11Capture, RemoteServerFallsBackToGetImage) {
  // Over TCP the server can share no memory with us; the stream must not notice.
  Rig setup = makeRig({.listenTcp = true}, GrabMethod::automatic, /*overTcp=*/true);
  ASSERT_TRUE(setup);
  const auto displays = displaysOf(*setup.service);
  // A refused TCP connection shows up as an empty display list, not as a missing service, so the
  // check on the rig above does not catch it. That depends on the machine's access rules and is
  // skipped, not failed.
  if (displays.empty()) GTEST_SKIP() << "this machine lets no X client in over TCP";
  setup.client->fillRoot(0, green);
  auto capture = startCapture(*setup.service, displays[0].displayID, toolConfiguration(1280, 720));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  EXPECT_TRUE(waitForPicture(*capture, 0, bt709VideoRange(green))) << describeCentre(*capture);
  // A second colour shows that later frames arrive over this connection as well, not just the
  // first one.
  const std::size_t seen = capture->collector.frameCount();
  setup.client->fillRoot(0, blue);
  EXPECT_TRUE(waitForPicture(*capture, seen, bt709VideoRange(blue))) << describeCentre(*capture);
}

TEST(X11Capture, DrawingWhileAPictureIsReadNeverTearsIt) {
  // Both methods run against the large screen, where reading one picture takes long enough for the
  // painter to draw in the middle of it.
  for (const GrabMethod method : {GrabMethod::automatic, GrabMethod::systemVSharedMemory}) {
    SCOPED_TRACE(method == GrabMethod::automatic ? "automatic" : "System V");
    Rig setup = makeRig({.screens = {largeScreen}}, method);
    ASSERT_TRUE(setup);
    // The painting thread gets a connection of its own, so that it does not share the rig's client
    // with this thread.
    auto painter = XClient::connect(setup.server->displayName());
    ASSERT_TRUE(painter);
    setup.client->fillRoot(0, blue);
    auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(1280, 724, 60));
    ASSERT_FALSE(capture->startError);
    // Whole-screen repaints as fast as the server takes them, while frames are read.
    std::atomic<bool> painting{true};
    std::thread paint([&] {
      for (int i = 0; painting.load(); ++i) painter->fillRoot(0, i % 2 ? red : blue);
    });
    // The outcome is stored and asserted only after the thread has been joined. An ASSERT here
    // would return with the thread still running, and destroying a joinable std::thread terminates
    // the process.
    const bool enough = capture->collector.waitUntil(
        [](const auto& frames) { return frames.size() >= 40; }, 10000ms);
    painting.store(false);
    paint.join();
    ASSERT_TRUE(enough);
    int torn = 0;
    for (const Frame& frame : capture->collector.frames()) {
      if (!frame.hasImage) continue;
      // The screen alternates between solid red and solid blue, so a frame read from one moment is
      // uniform in one of the two. One that holds rows of both matches neither and counts as torn.
      const bool whole =
          uniformly(frame, bt709VideoRange(red)) || uniformly(frame, bt709VideoRange(blue));
      if (!whole) ++torn;
    }
    EXPECT_EQ(torn, 0);
  }
}

TEST(X11Capture, StartsWithAStartedSampleThenTheFirstFrameAtOnce) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  setup.client->fillRoot(0, red);
  auto capture = streamingCapture(setup, toolConfiguration(640, 360));
  ASSERT_TRUE(capture);
  // Indexing 0 and 1 below is in range because streamingCapture returns a capture only once at
  // least two frames are there.
  const auto frames = capture->collector.frames();
  EXPECT_EQ(frames[0].status, started);
  EXPECT_FALSE(frames[0].hasImage);
  EXPECT_EQ(frames[1].status, complete);
  ASSERT_TRUE(frames[1].hasImage);
  EXPECT_EQ(frames[1].width, 640u);
  EXPECT_EQ(frames[1].height, 360u);
  EXPECT_TRUE(uniformly(frames[1], bt709VideoRange(red)));
}

// After the first whole picture, frames read and convert only the rows the server reports
// damaged, into pool buffers that hold earlier frames. Each must still be exactly the whole
// screen converted, whichever buffer it lands in and whatever changed since that buffer was
// filled: the test holds on to some buffers for a while so that several come into use.
TEST(X11Capture, FramesUpdatedInDamagedRowsAreTheWholePicture) {
  struct Case {
    const char* description;
    int screenWidth;
    int screenHeight;
    int outputWidth;
    int outputHeight;
    // The default lets the table leave the method out; only the System V row names one.
    GrabMethod method = GrabMethod::automatic;
  };
  const Case cases[] = {
      {"unscaled", 1920, 1080, 1920, 1080},
      {"halved", 1920, 1080, 960, 540},
      {"two thirds", 1920, 1080, 1280, 720},
      {"a third", 1920, 1080, 640, 360},
      {"scaled by swscale, always whole", 1920, 1080, 1000, 562},
      {"larger than 1080p, halved", 2560, 1448, 1280, 724},
      {"larger than 1080p, halved, System V", 2560, 1448, 1280, 724,
       GrabMethod::systemVSharedMemory},
      {"4K, unscaled", 3840, 2160, 3840, 2160},
  };
  // Each step draws these rectangles, then waits for the frame that shows them.
  struct Rectangle {
    int x, y, width, height;
    Rgb colour;
  };
  // The coordinates fit a 1920x1080 screen, the smallest used, so they are valid on the larger
  // ones too, though rows 1070 to 1079 are not the last there. The shapes aim at rounding: at half
  // size, screen row 501 falls in output row 250, which shares its chroma with row 251, so one
  // damaged row affects more than its own luma.
  const std::vector<std::vector<Rectangle>> steps = {
      {{10, 10, 40, 30, red}},
      {{1900, 1070, 20, 10, green}},                              // the last rows
      {{300, 501, 700, 1, white}},                                // one row, odd
      {{0, 0, 1920, 3, blue}, {5, 1077, 30, 3, {200, 100, 50}}},  // top and bottom at once
      {{960, 0, 2, 1080, black}},                                 // every row, two columns
      {{100, 333, 50, 7, {20, 220, 120}}},
      {{0, 540, 1920, 200, {90, 90, 200}}},
      {{1919, 0, 1, 1, white}},
      {{400, 600, 300, 300, red}, {410, 610, 30, 30, grey}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::string screen =
        std::to_string(c.screenWidth) + "x" + std::to_string(c.screenHeight) + "x24";
    Rig setup = makeRig({.screens = {screen}}, c.method);
    ASSERT_TRUE(setup);
    setup.client->fillRoot(0, grey);
    // A converter of the test's own, with the same sizes as the capture. Expected frames come from
    // converting the whole screen in one go, so what this test judges is whether the right rows
    // were refreshed, not whether the colours are right.
    auto converter = platform::frames::FrameConverter::create(c.screenWidth, c.screenHeight,
                                                              c.outputWidth, c.outputHeight);
    ASSERT_TRUE(converter.ok());
    // Reads the screen back and converts it. The read uses the connection that drew, and an X
    // server handles one connection's requests in order, so the pixels include the rectangles just
    // drawn.
    const auto expectedFrame = [&] {
      const std::vector<std::uint8_t> pixels =
          setup.client->readRoot(0, 0, 0, c.screenWidth, c.screenHeight);
      Frame frame;
      frame.width = static_cast<std::size_t>(c.outputWidth);
      frame.height = static_cast<std::size_t>(c.outputHeight);
      frame.luma.resize(frame.width * frame.height);
      // Chroma has half as many bytes as luma: one interleaved Cb and Cr pair for each 2x2 block.
      // For 1280x720 that is 921600 bytes of luma and 460800 of chroma, and both planes have rows
      // of 1280 bytes.
      frame.chroma.resize(frame.luma.size() / 2);
      (*converter)
          ->convert(pixels.data(), 4 * static_cast<std::size_t>(c.screenWidth), frame.luma.data(),
                    frame.width, frame.chroma.data(), frame.width);
      return frame;
    };
    auto capture = startCapture(*setup.service, setup.display(),
                                toolConfiguration(c.outputWidth, c.outputHeight, 60));
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    // Waits for a frame equal to the expected one byte for byte. The search starts at the last
    // frame already delivered, since the right one may have come while the expected frame was
    // being computed. The subtraction needs at least one frame to exist, or the unsigned count
    // would wrap; the wait below sees to that.
    const auto showing = [&](const Frame& expected) {
      return capture->collector.waitForFrame(
          capture->collector.frameCount() - 1,
          [&](const Frame& frame) {
            return frame.hasImage && frame.luma == expected.luma && frame.chroma == expected.chroma;
          },
          std::chrono::duration_cast<std::chrono::milliseconds>(frameDeadline));
    };
    ASSERT_TRUE(capture->collector.waitUntil(
        [](const auto& frames) { return !frames.empty() && frames.back().hasImage; }, 5000ms));
    ASSERT_TRUE(showing(expectedFrame()));
    for (std::size_t i = 0; i < steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      // Two steps in three keep their buffers, so the pool hands out others meanwhile.
      capture->collector.keepBuffers(i % 3 != 2);
      // In steps 2, 5 and 8 the buffers held so far are taken and dropped at once, so they go back
      // to the pool with pictures several steps old. A later frame written into one of them has to
      // bring in the rows changed in each of those steps.
      if (i % 3 == 2) static_cast<void>(capture->collector.takeKeptBuffers());
      for (const Rectangle& r : steps[i]) {
        setup.client->fillRectangle(0, r.x, r.y, r.width, r.height, r.colour);
      }
      // A step may draw two rectangles, and a frame can be taken between them. Such a frame does
      // not equal the expected one, so the wait goes on to the frame that shows both.
      ASSERT_TRUE(showing(expectedFrame()));
    }
    // Keeping is switched off before the held buffers are dropped; the other way round, a frame
    // arriving in between could be held again.
    capture->collector.keepBuffers(false);
    static_cast<void>(capture->collector.takeKeptBuffers());
  }
}

TEST(X11Capture, NewFrameOnlyWhenThePictureChanges) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  constexpr std::int32_t fps = 30;
  auto capture = streamingCapture(setup, toolConfiguration(640, 360, fps));
  ASSERT_TRUE(capture);

  // A static screen: ten frame periods go by without a frame.
  const std::size_t before = capture->collector.frameCount();
  // At 30 frames a second this is 10000 ms / 30, so 333 ms. The count must not move at all in that
  // time, which is why the capture had to settle first.
  std::this_thread::sleep_for(10 * 1000ms / fps);
  EXPECT_EQ(capture->collector.frameCount(), before);

  for (const Rgb colour : {white, blue, black}) {
    const std::size_t seen = capture->collector.frameCount();
    const auto drawn = std::chrono::steady_clock::now();
    setup.client->fillRoot(0, colour);
    const auto frame = waitForPicture(*capture, seen, bt709VideoRange(colour));
    ASSERT_TRUE(frame);
    const auto latency = std::chrono::steady_clock::now() - drawn;
    // The latency is recorded for the test report and not checked, because it depends on the
    // machine's load. The three colours use the same key, and gtest keeps the last value recorded
    // for a key.
    RecordProperty(
        "latency_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(latency).count()));
    EXPECT_EQ(frame->status, complete);
  }
}

TEST(X11Capture, WithoutDamageEveryIntervalIsGrabbed) {
  // Without the DAMAGE extension the server cannot report what changed, which is the signal other
  // captures use to leave out unchanged intervals.
  Rig setup = makeRig({.arguments = {"-extension", "DAMAGE"}});
  ASSERT_TRUE(setup);
  constexpr std::int32_t fps = 30;
  auto capture = streamingCapture(setup, toolConfiguration(320, 180, fps));
  ASSERT_TRUE(capture);
  // Nothing changes, yet frames keep coming: there is no way to tell.
  const std::size_t before = capture->collector.frameCount();
  EXPECT_TRUE(capture->collector.waitUntil(
      [&](const auto& frames) { return frames.size() >= before + 5; }, 5000ms));
  const std::size_t seen = capture->collector.frameCount();
  setup.client->fillRoot(0, red);
  EXPECT_TRUE(waitForPicture(*capture, seen, bt709VideoRange(red))) << describeCentre(*capture);
}

TEST(X11Capture, DrawingInAWindowIsAChange) {
  // The damage is watched on the root; windows above it must count too.
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = streamingCapture(setup, toolConfiguration(640, 360));
  ASSERT_TRUE(capture);
  const std::size_t before = capture->collector.frameCount();
  // Covers the screen with a green window and leaves the root itself undrawn, so the uniform green
  // frame awaited here can come only from drawing above the root.
  setup.client->showWindow(0, 0, 0, 1280, 720, green);
  EXPECT_TRUE(waitForPicture(*capture, before, bt709VideoRange(green))) << describeCentre(*capture);
}

TEST(X11Capture, AtMostOneFrameAFrameInterval) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  constexpr std::int32_t fps = 10;
  auto capture = streamingCapture(setup, toolConfiguration(320, 180, fps));
  ASSERT_TRUE(capture);

  // Repaint far faster than the frame rate for a second.
  const std::size_t before = capture->collector.frameCount();
  const auto start = std::chrono::steady_clock::now();
  // Repaints about every 5 ms, some twenty times for each 100 ms frame interval, and alternates
  // the colours so that each repaint changes the picture.
  for (int i = 0; std::chrono::steady_clock::now() - start < 1s; ++i) {
    setup.client->fillRoot(0, i % 2 ? white : black);
    std::this_thread::sleep_for(5ms);
  }
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const std::size_t delivered = capture->collector.frameCount() - before;
  const auto periods = elapsed / (1000ms / fps);
  // The division drops the last partial interval: a little over 1 s in steps of 100 ms gives 10
  // periods, so up to 12 frames pass. The extra two leave room for a frame at each end of the
  // measured time.
  EXPECT_LE(delivered, static_cast<std::size_t>(periods) + 2);
  EXPECT_GE(delivered, 3u) << "a changing screen should give frames";
}

TEST(X11Capture, BuffersComeFromAPoolOfQueueDepthAndCapturesAreSkippedWhenAllAreHeld) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto configuration = toolConfiguration(320, 180, 30);
  configuration.setQueueDepth(2);
  auto capture = startCapture(*setup.service, setup.display(), configuration);
  ASSERT_FALSE(capture->startError);
  capture->collector.keepBuffers(true);
  // Counts only the frames with an image, since a sample without one takes no buffer from the
  // pool.
  const auto pictures = [](const std::vector<Frame>& frames) {
    return std::count_if(frames.begin(), frames.end(), [](const Frame& f) { return f.hasImage; });
  };
  // Changes until both buffers are held: the first frame may have come before buffers were
  // kept, and then it holds none.
  ASSERT_TRUE(
      capture->collector.waitUntil([&](const auto& f) { return pictures(f) >= 1; }, 5000ms));
  // Two changes are enough to fill a pool of two, even if the first picture came too early to be
  // kept. The check at the top ends the loop once both buffers are held: a further change would
  // bring no frame, and the wait would fail.
  for (const Rgb colour : {white, black}) {
    if (capture->collector.keptCount() == 2) break;
    const std::size_t seen = capture->collector.frameCount();
    setup.client->fillRoot(0, colour);
    ASSERT_TRUE(capture->collector.waitForFrame(
        seen, [](const Frame& frame) { return frame.hasImage; }, 5000ms));
  }
  ASSERT_EQ(capture->collector.keptCount(), 2u);

  // Both held: changes give nothing.
  const std::size_t held = capture->collector.frameCount();
  // Each colour stays for 100 ms, three intervals at 30 frames a second, so there is time for a
  // capture of each one if a buffer were free.
  for (const Rgb colour : {red, green, blue}) {
    setup.client->fillRoot(0, colour);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(capture->collector.frameCount(), held);

  // One buffer back: the latest picture arrives, once; nothing was queued meanwhile.
  capture->collector.keepBuffers(false);
  // The buffers move into this local list, so dropping one element returns exactly one buffer to
  // the pool. The other stays held until the test ends.
  auto kept = capture->collector.takeKeptBuffers();
  ASSERT_EQ(kept.size(), 2u);
  kept.pop_back();
  // Blue is the last colour drawn while no buffer was free. The single new frame must show it, not
  // the red or green that was skipped.
  const auto frame = waitForPicture(*capture, held, bt709VideoRange(blue));
  EXPECT_TRUE(frame) << describeCentre(*capture);
  // Nine more intervals with nothing drawn. If the skipped captures had been queued, the count
  // would rise past held + 1 here.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(capture->collector.frameCount(), held + 1);
}

TEST(X11Capture, PixelBuffersAreShapedAndLockedLikeThePlatforms) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(1000, 500));
  ASSERT_FALSE(capture->startError);
  capture->collector.keepBuffers(true);
  // The first frame may have come before buffers were kept: a change brings one that is.
  const std::size_t seen = capture->collector.frameCount();
  setup.client->fillRoot(0, blue);
  ASSERT_TRUE(capture->collector.waitForFrame(
      seen, [](const Frame& frame) { return frame.hasImage; }, 5000ms));
  auto kept = capture->collector.takeKeptBuffers();
  ASSERT_FALSE(kept.empty());
  // The reference stays valid because `kept` owns the buffer until the end of the test.
  platform::PixelBuffer& buffer = *kept.front();

  EXPECT_EQ(buffer.width(), 1000u);
  EXPECT_EQ(buffer.height(), 500u);
  EXPECT_EQ(buffer.pixelFormatType(), platform::pixelFormat420v);
  EXPECT_EQ(buffer.planeCount(), 2u);
  EXPECT_EQ(buffer.bytesPerRowOfPlane(0), 1024u);  // 1000 rounded up to 64
  // The chroma plane is 500 pairs wide and a pair takes two bytes, so a row needs at least 1000
  // bytes. Any padding is left open here, unlike for luma.
  EXPECT_GE(buffer.bytesPerRowOfPlane(1), 1000u);
  EXPECT_EQ(buffer.heightOfPlane(0), 500u);
  EXPECT_EQ(buffer.heightOfPlane(1), 250u);

  using platform::LockFlags;
  EXPECT_EQ(buffer.baseAddressOfPlane(0), nullptr) << "readable only while locked";
  EXPECT_NE(buffer.unlockBaseAddress(LockFlags::readOnly), platform::returnSuccess)
      << "an unlock without a lock";
  // Locked twice on purpose: locks are counted. The addresses must survive the first unlock below
  // and go with the second, and a third unlock has to be refused.
  ASSERT_EQ(buffer.lockBaseAddress(LockFlags::readOnly), platform::returnSuccess);
  ASSERT_EQ(buffer.lockBaseAddress(LockFlags::readOnly), platform::returnSuccess);
  const std::uint8_t* luma = buffer.baseAddressOfPlane(0);
  const std::uint8_t* chroma = buffer.baseAddressOfPlane(1);
  ASSERT_NE(luma, nullptr);
  ASSERT_NE(chroma, nullptr);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(luma) % 64, 0u);
  // A separate allocation: not simply the rows after the luma plane.
  EXPECT_NE(chroma, luma + buffer.bytesPerRowOfPlane(0) * buffer.heightOfPlane(0));
  // A buffer of two planes has indexes 0 and 1. Index 2 must give null even while the buffer is
  // locked.
  EXPECT_EQ(buffer.baseAddressOfPlane(2), nullptr);
  EXPECT_EQ(buffer.unlockBaseAddress(LockFlags::readOnly), platform::returnSuccess);
  EXPECT_NE(buffer.baseAddressOfPlane(0), nullptr) << "one lock is still held";
  EXPECT_EQ(buffer.unlockBaseAddress(LockFlags::readOnly), platform::returnSuccess);
  EXPECT_EQ(buffer.baseAddressOfPlane(0), nullptr);
  EXPECT_NE(buffer.unlockBaseAddress(LockFlags::readOnly), platform::returnSuccess);
}

struct BarsCase {
  std::string description;
  std::string screen;  // Xvfb -screen value
  int screenWidth;
  int screenHeight;
  int outputWidth;
  int outputHeight;
};

TEST(X11Capture, AnotherAspectRatioIsFittedBetweenVideoBlackBars) {
  const std::vector<BarsCase> cases = {
      {"4:3 into 16:9: bars left and right", "800x600x24", 800, 600, 1280, 720},
      {"16:9 into a square: bars above and below", "1280x720x24", 1280, 720, 640, 640},
  };
  // Black in video range: Y 16 with neutral chroma, not Y 0.
  const Ycbcr bar{16, 128, 128};
  const Ycbcr picture = bt709VideoRange(white);
  for (const BarsCase& c : cases) {
    SCOPED_TRACE(c.description);
    Rig setup = makeRig({.screens = {c.screen}});
    ASSERT_TRUE(setup);
    setup.client->fillRoot(0, white);
    auto capture = startCapture(*setup.service, setup.display(),
                                toolConfiguration(c.outputWidth, c.outputHeight));
    ASSERT_FALSE(capture->startError);
    const auto frame = capture->collector.waitForFrame(
        0, [](const Frame& f) { return f.hasImage; }, 5000ms);
    ASSERT_TRUE(frame);

    // The smaller ratio makes the whole screen fit. For 800x600 into 1280x720 the ratios are 1.6
    // and 1.2, so the picture is 960x720 with bars of 160 columns. For 1280x720 into 640x640 they
    // are 0.5 and about 0.89, so it is 640x360 with bars of 140 rows. The casts keep the division
    // from being done in integers.
    const double scale =
        std::min(double(c.outputWidth) / c.screenWidth, double(c.outputHeight) / c.screenHeight);
    const double width = c.screenWidth * scale;
    const double height = c.screenHeight * scale;
    const double left = (c.outputWidth - width) / 2;
    const double top = (c.outputHeight - height) / 2;
    constexpr double margin = 3;  // where the edge may fall, and chroma's 2x2 blocks
    int wrong = 0;
    // Steps of two in both directions give one sample for each chroma block.
    for (std::size_t row = 0; row < frame->height; row += 2) {
      for (std::size_t column = 0; column < frame->width; column += 2) {
        const auto x = static_cast<double>(column);
        const auto y = static_cast<double>(row);
        // With the picture's left edge at 160, columns up to 156 must be bar, and columns from 164
        // must be picture. The even columns between them are neither inside nor outside and are
        // passed over. The same band applies at the other edges, also where the picture touches
        // the frame's border.
        const bool inside = x >= left + margin && x + margin < left + width && y >= top + margin &&
                            y + margin < top + height;
        const bool outside = x + margin < left || x >= left + width + margin || y + margin < top ||
                             y >= top + height + margin;
        if (!inside && !outside) continue;
        const Ycbcr expected = inside ? picture : bar;
        if (std::abs(frame->y(column, row) - expected.y) > 1 ||
            std::abs(frame->cb(column, row) - expected.cb) > 1 ||
            std::abs(frame->cr(column, row) - expected.cr) > 1) {
          ++wrong;
        }
      }
    }
    EXPECT_EQ(wrong, 0);
  }
}

// Counts luma samples that differ from `expectedY` in the 64x64 square centred on (x, y).
int differingAround(const Frame& frame, std::size_t x, std::size_t y, int expectedY) {
  int differing = 0;
  // The arithmetic is unsigned, so x and y must be at least 32, and the square must end within the
  // frame; a smaller value would wrap to a huge index.
  for (std::size_t row = y - 32; row < y + 32; ++row) {
    for (std::size_t column = x - 32; column < x + 32; ++column) {
      if (std::abs(frame.y(column, row) - expectedY) > 1) ++differing;
    }
  }
  return differing;
}

// (Without XFIXES the pointer would just be left out, but Xvfb 21.1 started without it aborts
// when a client leaves, so that case cannot run here.)
struct CursorCase {
  std::string description;
  bool showsCursor;
  bool expectCursor;
};

TEST(X11Capture, CursorOnlyWhenAskedFor) {
  const std::vector<CursorCase> cases = {
      {"the tool's configuration: no cursor", false, false},
      {"showsCursor: the pointer at the centre", true, true},
  };
  for (const CursorCase& c : cases) {
    SCOPED_TRACE(c.description);
    Rig setup = makeRig();
    ASSERT_TRUE(setup);
    setup.client->fillRoot(0, grey);
    auto configuration = toolConfiguration(1280, 720);
    configuration.setShowsCursor(c.showsCursor);
    auto capture = startCapture(*setup.service, setup.display(), configuration);
    ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
    const auto frame = capture->collector.waitForFrame(
        0, [](const Frame& f) { return f.hasImage; }, 5000ms);
    ASSERT_TRUE(frame);
    // The output has the size of the screen, so the pointer at rest in the middle is expected
    // around (640, 360).
    const int differing = differingAround(*frame, 640, 360, bt709VideoRange(grey).y);
    if (c.expectCursor) {
      // The square holds 4096 samples. Just over ten that differ from grey are enough: the
      // pointer's shape is not the point, only that something was drawn over the plain background.
      EXPECT_GT(differing, 10);
    } else {
      EXPECT_EQ(differing, 0);
    }
  }
}

TEST(X11Capture, ShownPointerMovingIsAChange) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  setup.client->fillRoot(0, grey);
  auto configuration = toolConfiguration(1280, 720);
  configuration.setShowsCursor(true);
  auto capture = streamingCapture(setup, configuration);
  ASSERT_TRUE(capture);
  const int greyY = bt709VideoRange(grey).y;

  // Moving the pointer damages nothing, yet the next frame must show it where it went.
  const std::size_t seen = capture->collector.frameCount();
  setup.client->movePointer(0, 200, 150);
  const auto frame = capture->collector.waitForFrame(
      seen,
      [&](const Frame& f) {
        // Both halves are needed: the pointer must appear around its new place and be gone from
        // the centre, where the background has to be plain grey again. The two squares do not
        // overlap, so one pointer cannot count in both.
        return f.hasImage && differingAround(f, 200, 150, greyY) > 10 &&
               differingAround(f, 640, 360, greyY) == 0;
      },
      5000ms);
  EXPECT_TRUE(frame);
}

TEST(X11Capture, EachScreenOfTwoCapturesItsOwnPicture) {
  Rig setup = makeRig({.screens = {"1280x720x24", "800x600x24"}});
  ASSERT_TRUE(setup);
  // The first argument picks the screen. Two different colours make a capture of the wrong screen
  // fail below.
  setup.client->fillRoot(0, red);
  setup.client->fillRoot(1, blue);
  const auto displays = displaysOf(*setup.service);
  ASSERT_EQ(displays.size(), 2u);
  EXPECT_NE(displays[0].displayID, displays[1].displayID);
  EXPECT_EQ(displays[1].width, 800);
  EXPECT_EQ(displays[1].height, 600);

  // Each in an output of its own aspect ratio, so the whole frame is picture.
  struct Expectation {
    std::uint32_t displayID;
    Rgb colour;
    std::int64_t width;
    std::int64_t height;
  };
  // 320x180 matches the first screen's 16:9 and 320x240 the second's 4:3. With any other shape
  // there would be bars, and the uniform picture awaited below could not come.
  for (const Expectation& e : {Expectation{displays[0].displayID, red, 320, 180},
                               Expectation{displays[1].displayID, blue, 320, 240}}) {
    SCOPED_TRACE(e.displayID);
    auto capture = startCapture(*setup.service, e.displayID, toolConfiguration(e.width, e.height));
    ASSERT_FALSE(capture->startError);
    EXPECT_TRUE(waitForPicture(*capture, 0, bt709VideoRange(e.colour))) << describeCentre(*capture);
  }
}

struct ConfigurationCase {
  std::string description;
  // Applied to a configuration that is otherwise the one used by passing tests, so each case has
  // one unsupported value and the error can be tied to it.
  std::function<void(platform::StreamConfiguration&)> change;
  std::string named;  // what the error must mention
};

TEST(X11Capture, UnsupportedConfigurationFailsTheStartNamingTheValue) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  // The number in the first case is four characters packed into one value: 0x42 0x47 0x52 0x41 is
  // B G R A, and the message must show it in that readable form. In the odd width case, 641
  // columns cannot be split into the two-column chroma blocks of the output.
  const std::vector<ConfigurationCase> cases = {
      {"pixel format BGRA", [](auto& c) { c.setPixelFormat(0x42475241); }, "'BGRA'"},
      {"sRGB colour space", [](auto& c) { c.setColorSpaceName("kCGColorSpaceSRGB"); },
       "kCGColorSpaceSRGB"},
      {"audio", [](auto& c) { c.setCapturesAudio(true); }, "audio"},
      {"odd width", [](auto& c) { c.setWidth(641); }, "641x360"},
      {"no queue", [](auto& c) { c.setQueueDepth(0); }, "not 0"},
  };
  for (const ConfigurationCase& c : cases) {
    SCOPED_TRACE(c.description);
    auto configuration = toolConfiguration(640, 360);
    c.change(configuration);
    auto capture = startCapture(*setup.service, setup.display(), configuration);
    ASSERT_TRUE(capture->startError);
    EXPECT_NE(capture->startError->localizedDescription.find(c.named), std::string::npos)
        << capture->startError->localizedDescription;
    // Not even the started sample may be delivered when the start fails.
    EXPECT_EQ(capture->collector.frameCount(), 0u);
  }
}

TEST(X11Capture, OnlyScreenOutputCanBeAdded) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  // The collector and the queue are declared before the stream that refers to them, so the stream
  // is destroyed first.
  FrameCollector collector;
  platform::SerialQueue queue("com.talvenor.tests.x11-audio");
  const platform::ContentFilter filter({.displayID = setup.display()}, {});
  auto stream = setup.service->makeStream(filter, toolConfiguration(640, 360), collector);
  for (const auto type :
       {platform::StreamOutputType::audio, platform::StreamOutputType::microphone}) {
    const base::Status added = stream->addStreamOutput(collector, type, queue);
    ASSERT_FALSE(added.ok());
    EXPECT_FALSE(added.error().localizedDescription.empty());
  }
  // The two refusals must leave the stream usable: the screen output is added to the same stream
  // afterwards.
  EXPECT_TRUE(stream->addStreamOutput(collector, platform::StreamOutputType::screen, queue).ok());
}

TEST(X11Capture, UnknownDisplayFailsTheStart) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = startCapture(*setup.service, 1, toolConfiguration(640, 360));
  ASSERT_TRUE(capture->startError);
  EXPECT_NE(capture->startError->localizedDescription.find("no display 1"), std::string::npos)
      << capture->startError->localizedDescription;
}

TEST(X11Capture, StopsWhenTheOutputIsSwitchedOff) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = streamingCapture(setup, toolConfiguration(640, 360));
  ASSERT_TRUE(capture);
  // Read while the output is still on. The ending must name this display, and once it is off a new
  // listing may no longer include it.
  const std::uint32_t id = setup.display();
  ASSERT_TRUE(setup.client->switchOutputsOff(0));
  const auto stopped = capture->collector.waitForStop(5000ms);
  ASSERT_TRUE(stopped);
  // The whole ending is compared with the catalogue's entry, so a change to the wording or the
  // fields there is carried into this test.
  EXPECT_EQ(*stopped, catalogue::displayGone("screen", id));
}

TEST(X11Capture, StopsWhenTheServerGoesAway) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = streamingCapture(setup, toolConfiguration(640, 360));
  ASSERT_TRUE(capture);
  // The name and the display's ID are needed for the expected ending and are read first: once the
  // server is gone, the displays can no longer be listed.
  const std::string name = setup.server->displayName();
  const std::uint32_t id = setup.display();
  setup.server->kill();
  const auto stopped = capture->collector.waitForStop(5000ms);
  ASSERT_TRUE(stopped);
  EXPECT_EQ(*stopped, catalogue::stoppedBy(catalogue::xServerLost(name), "screen", id));
}

TEST(X11Capture, WholeScreenKeepsStreamingThroughAResizeScaledIntoTheSameSize) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  // With its outputs off, the screen is offered as one display for the whole root, with the root
  // window's ID, as the checks below confirm. That is the case this test is about; an output
  // switched off during a capture ends the stream instead.
  ASSERT_TRUE(setup.client->switchOutputsOff(0));
  const auto displays = displaysOf(*setup.service);
  ASSERT_EQ(displays.size(), 1u);
  ASSERT_EQ(displays[0].displayID, setup.client->root(0));
  setup.client->fillRoot(0, white);
  auto capture = startCapture(*setup.service, displays[0].displayID, toolConfiguration(1280, 720));
  ASSERT_FALSE(capture->startError);
  ASSERT_TRUE(waitForPicture(*capture, 0, bt709VideoRange(white))) << describeCentre(*capture);

  // 640x480 is 4:3: in 1280x720 it fills 960 columns from 160.
  const std::size_t seen = capture->collector.frameCount();
  ASSERT_TRUE(setup.client->resizeScreen(0, 640, 480));
  // Painted again after the resize, so that the resized root is known to be white all over.
  setup.client->fillRoot(0, white);
  const auto frame = capture->collector.waitForFrame(
      seen,
      [](const Frame& f) {
        // The scale is 1.5, so the picture covers columns 160 to 1119. Column 80 lies in the left
        // bar and 1200 in the right one, both black at Y 16, while column 640 is in the white
        // picture. The frame keeps its 1280x720 size.
        return f.hasImage && f.width == 1280 && f.height == 720 && f.y(80, 360) == 16 &&
               std::abs(f.y(640, 360) - 235) <= 1 && f.y(1200, 360) == 16;
      },
      5000ms);
  EXPECT_TRUE(frame) << describeCentre(*capture);
  // With a limit of 0 ms this does not wait; it checks that no stop has been reported up to now.
  EXPECT_FALSE(capture->collector.waitForStop(0ms));
}

// A monitor that moves on the root keeps its size, and nothing on the root is drawn: the frames
// after it must be of the new place, though every buffer holds a frame of the old one.
TEST(X11Capture, OutputMovedOnTheRootIsCapturedAtItsNewPlace) {
  Rig setup = makeRig({.screens = {"1920x1080x24"}});
  ASSERT_TRUE(setup);
  ASSERT_TRUE(setup.client->placeOutput(0, 0, 0, 1280, 720));
  setup.client->fillRoot(0, blue);
  // Red covers exactly the output's first place, so the first picture is uniformly red, and what
  // lies outside it on the root is blue.
  setup.client->fillRectangle(0, 0, 0, 1280, 720, red);
  auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(1280, 720));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  ASSERT_TRUE(waitForPicture(*capture, 0, bt709VideoRange(red))) << describeCentre(*capture);

  const std::size_t seen = capture->collector.frameCount();
  // The output now covers columns 640 to 1919 and rows 360 to 1079. The red area ends at column
  // 1279 and row 719, so the two share 640x360 pixels.
  ASSERT_TRUE(setup.client->placeOutput(0, 640, 360, 1280, 720));
  // Of the new place only its top-left quarter is red.
  const Ycbcr redCode = bt709VideoRange(red);
  const Ycbcr blueCode = bt709VideoRange(blue);
  const auto frame = capture->collector.waitForFrame(
      seen,
      [&](const Frame& f) {
        // One sample from the middle of each quarter. A frame still read from the old place would
        // be red in all four.
        return f.hasImage && f.y(320, 180) == redCode.y && f.y(960, 180) == blueCode.y &&
               f.y(320, 540) == blueCode.y && f.y(960, 540) == blueCode.y;
      },
      5000ms);
  EXPECT_TRUE(frame) << describeCentre(*capture);
}

TEST(X11Capture, NoCallbackAfterTheStreamIsDestroyed) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(320, 180, 60));
  ASSERT_FALSE(capture->startError);
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    // The thread makes a connection of its own, and the loop condition covers the case that it
    // could not be made.
    const auto client = XClient::connect(setup.server->displayName());
    for (int i = 0; client && painting; ++i) {
      client->fillRoot(0, i % 2 ? white : black);
      std::this_thread::sleep_for(2ms);
    }
  });
  ASSERT_TRUE(capture->collector.waitUntil([](const auto& f) { return f.size() >= 5; }, 5000ms));
  // Destruction has to end the callbacks itself. The count is read straight after it with no time
  // allowed for stragglers, so a callback that outlives the destructor is caught.
  capture->stream.reset();
  const std::size_t afterDestruction = capture->collector.frameCount();
  // At 60 frames a second this is time for 12 frames, and the painter goes on changing the screen,
  // so a stream that was still alive would deliver.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture->collector.frameCount(), afterDestruction);
  painting = false;
  painter.join();
}

TEST(X11Capture, StreamCanBeDestroyedFromItsOwnSampleCallback) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  auto capture = streamingCapture(setup, toolConfiguration(320, 180));
  ASSERT_TRUE(capture);
  std::atomic<bool> destroyed{false};
  // The stream is destroyed inside the callback it is making, so a destructor that simply waited
  // for running callbacks to finish would wait for itself. The flag is set after reset() returns,
  // and so also proves that it did return.
  capture->collector.onNextSample([&] {
    capture->stream.reset();
    destroyed = true;
  });
  // An unchanged screen brings no samples, so this fill is what makes the callback run.
  setup.client->fillRoot(0, white);
  ASSERT_TRUE(capture->collector.waitUntil([&](const auto&) { return destroyed.load(); }, 5000ms));
  const std::size_t count = capture->collector.frameCount();
  setup.client->fillRoot(0, black);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(capture->collector.frameCount(), count);
}

TEST(X11Capture, StreamCanBeDestroyedFromItsStartCompletion) {
  Rig setup = makeRig();
  ASSERT_TRUE(setup);
  // The collector and the queue have to outlive the stream and are declared before it.
  FrameCollector collector;
  platform::SerialQueue queue("com.talvenor.tests.x11-frames");
  const platform::ContentFilter filter({.displayID = setup.display()}, {});
  std::unique_ptr<platform::Stream> stream =
      setup.service->makeStream(filter, toolConfiguration(320, 180), collector);
  ASSERT_TRUE(stream->addStreamOutput(collector, platform::StreamOutputType::screen, queue).ok());
  std::atomic<bool> destroyed{false};
  stream->startCapture([&](const base::Status& status) {
    EXPECT_TRUE(status.ok());
    stream.reset();
    destroyed = true;
  });
  // The completion may run after startCapture has returned, so the test polls the flag, with a
  // limit in case it never comes.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!destroyed && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(destroyed);
  const std::size_t count = collector.frameCount();
  // Something to capture, so that a stream still running would show itself in the count.
  setup.client->fillRoot(0, white);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(collector.frameCount(), count);
}

// System V segments this process created, from the kernel's table: key, mode.
struct SysVSegment {
  long long size = 0;
  unsigned mode = 0;
};

// Reads the kernel's table of segments, which covers the whole system, and keeps the rows whose
// creator is this process. The first line holds the column titles and is dropped. If the table
// cannot be opened the result is empty, which a caller cannot tell from having no segments.
std::vector<SysVSegment> sysVSegmentsOfThisProcess() {
  std::ifstream table("/proc/sysvipc/shm");
  std::string header;
  std::getline(table, header);
  std::vector<SysVSegment> segments;
  std::string line;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, creator = 0;
    SysVSegment segment;
    // The columns start with key, identifier, mode, size and creator. The mode is printed in
    // octal, so the stream is switched to octal for that one field and back to decimal for the
    // size and the process ID.
    fields >> key >> id >> std::oct >> segment.mode >> std::dec >> segment.size >> creator;
    if (creator == ::getpid()) segments.push_back(segment);
  }
  return segments;
}

std::vector<unsigned> sysVSegmentModesOfThisProcess() {
  std::vector<unsigned> modes;
  for (const SysVSegment& segment : sysVSegmentsOfThisProcess()) modes.push_back(segment.mode);
  return modes;
}

// An octal literal, above the nine permission bits. The kernel sets it in the mode once removal
// was asked for while the segment is still attached: a segment of mode 0600 is then listed as
// 1600.
constexpr unsigned markedForRemoval = 01000;  // SHM_DEST

TEST(X11Capture, SystemVSegmentIsMarkedForRemovalOnceAttachedAndGoesWithTheStream) {
  Rig setup = makeRig({}, GrabMethod::systemVSharedMemory);
  ASSERT_TRUE(setup);
  auto capture = streamingCapture(setup, toolConfiguration(320, 180));
  ASSERT_TRUE(capture);
  const std::vector<unsigned> modes = sysVSegmentModesOfThisProcess();
  // Exactly one: the segment shared with the server is the only one this process should hold here.
  // With none, modes[0] below would be out of range.
  ASSERT_EQ(modes.size(), 1u);
  EXPECT_NE(modes[0] & markedForRemoval, 0u);
  capture->stream.reset();
  // The server lets go when it handles our detach; give it a moment.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  // A marked segment disappears when its last attachment goes, and the server's attachment can
  // outlast ours for a moment.
  while (!sysVSegmentModesOfThisProcess().empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(sysVSegmentModesOfThisProcess().empty());
}

// Owns one file descriptor and closes it when it goes; -1 means none. Declaring the move
// operations removes the copy operations, so two objects cannot come to close the same descriptor.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    // Swapping hands the old descriptor to `other`, which closes it when it is destroyed. For a
    // temporary that is at the end of the statement.
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens a Unix socket that either listens at `path` or is connected to it. On failure the result
// is empty and the socket is closed on the way out. Listening creates a file at the path, which
// the caller has to unlink.
Descriptor unixSocketAt(const std::string& path, bool listening) {
  Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address was zeroed and one byte less than its size is copied, so the path stays
  // terminated. A longer path would be cut short.
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  const auto* raw = reinterpret_cast<const sockaddr*>(&address);
  const bool ready =
      listening ? ::bind(socket.get(), raw, sizeof address) == 0 && ::listen(socket.get(), 8) == 0
                : ::connect(socket.get(), raw, sizeof address) == 0;
  return ready ? std::move(socket) : Descriptor();
}

// A single send may take only part of the data, so it repeats until nothing is left. MSG_NOSIGNAL
// turns writing to a closed connection into an error here; otherwise SIGPIPE would end the test
// process.
bool sendAll(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t sent = ::send(fd, data, size, MSG_NOSIGNAL);
    if (sent <= 0) return false;
    data += sent;
    size -= static_cast<std::size_t>(sent);
  }
  return true;
}

// A display of its own that passes each connection's bytes to and from a real server, and runs
// `beforeRequests` whenever a client has sent something, before the server sees it: there the
// test can look at what the client did before asking.
class InspectingRelay {
 public:
  // Members are initialised in the order they are declared, and the list depends on it: the path
  // is built from the name, and the listener is opened at the path. For a name such as ":99" the
  // socket is /tmp/.X11-unix/X99, where X clients look for that display.
  InspectingRelay(const XvfbServer& server, std::function<void()> beforeRequests)
      : serverPath_("/tmp/.X11-unix/X" + std::to_string(server.number())),
        name_(unusedDisplayName()),
        path_("/tmp/.X11-unix/X" + name_.substr(1)),
        listener_(unixSocketAt(path_, /*listening=*/true)),
        beforeRequests_(std::move(beforeRequests)) {
    // The pipe tells the threads to stop. If it cannot be made, both ends stay empty and the relay
    // tests as false.
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      stopRead_ = Descriptor(fds[0]);
      stopWrite_ = Descriptor(fds[1]);
    }
    // Started last, when the listener and the pipe that the thread polls are in place.
    accepting_ = std::thread([this] { accept(); });
  }
  ~InspectingRelay() {
    // Never read, so every poll sees it from now on.
    static_cast<void>(::write(stopWrite_.get(), "x", 1));
    // The accepting thread is joined first, so that no relay can be added while the list is
    // walked. Holding the mutex during the joins below blocks nobody, since a relay thread does
    // not take it.
    accepting_.join();
    std::lock_guard lock(mutex_);
    for (std::thread& relay : relays_) relay.join();
    ::unlink(path_.c_str());
  }
  InspectingRelay(const InspectingRelay&) = delete;
  InspectingRelay& operator=(const InspectingRelay&) = delete;

  explicit operator bool() const { return listener_.get() >= 0 && stopRead_.get() >= 0; }
  const std::string& displayName() const { return name_; }

 private:
  void accept() {
    for (;;) {
      pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      // Checked before the listener, so a stop wins over a connection that is waiting.
      if (fds[1].revents) return;
      Descriptor client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      // One new connection to the real server for each client. If it fails the descriptor is
      // empty: poll ignores it, and the relay ends when it first tries to forward something.
      Descriptor server = unixSocketAt(serverPath_, /*listening=*/false);
      std::lock_guard lock(mutex_);
      // Both descriptors move into the thread's function object, so they are closed when that
      // thread ends, and the client sees its connection go.
      relays_.emplace_back([this, client = std::move(client), server = std::move(server)] {
        relay(client.get(), server.get());
      });
    }
  }

  // Passes bytes both ways until one side closes or the stop pipe is written to. Plain recv and
  // send carry the bytes alone, not descriptors sent along with them. That is enough for System V
  // segments, which a client names to the server by number.
  void relay(int client, int server) {
    char buffer[65536];
    for (;;) {
      pollfd fds[3] = {{client, POLLIN, 0}, {server, POLLIN, 0}, {stopRead_.get(), POLLIN, 0}};
      if (::poll(fds, 3, -1) < 0) continue;
      if (fds[2].revents) return;
      if (fds[0].revents) {
        const ssize_t got = ::recv(client, buffer, sizeof buffer, 0);
        if (got <= 0) return;
        // Runs between reading the bytes and forwarding them, so the server cannot yet have acted
        // on the requests in them. What the callback sees is therefore the client's own doing.
        beforeRequests_();
        if (!sendAll(server, buffer, static_cast<std::size_t>(got))) return;
      }
      if (fds[1].revents) {
        const ssize_t got = ::recv(server, buffer, sizeof buffer, 0);
        if (got <= 0 || !sendAll(client, buffer, static_cast<std::size_t>(got))) return;
      }
    }
  }

  std::string serverPath_;
  std::string name_;
  std::string path_;
  Descriptor listener_;
  Descriptor stopRead_;
  Descriptor stopWrite_;
  // Called on the relay threads, one for each connection, so calls can overlap and the callback
  // has to lock whatever it touches.
  std::function<void()> beforeRequests_;
  std::mutex mutex_;
  std::vector<std::thread> relays_;
  std::thread accepting_;
};

// A process killed at any moment must leave no segment behind, and one that is killed after our
// own attach and before the server's would, unless it was already marked: so the mark must come
// before the server is asked to attach. The server can still attach it, and the stream works.
TEST(X11Capture, SystemVSegmentIsMarkedForRemovalBeforeTheServerIsAskedToAttachIt) {
  constexpr int width = 1000;
  constexpr int height = 600;
  // 4 bytes a pixel: 4 * 1000 * 600 = 2400000. This size is how the test recognises the picture's
  // segment among those the process may own.
  constexpr long long pictureBytes = 4LL * width * height;
  std::string failure;
  auto server = XvfbServer::start(
      {.screens = {std::to_string(width) + "x" + std::to_string(height) + "x24"}}, &failure);
  ASSERT_TRUE(server) << failure;
  // The painter goes straight to the real server, so its drawing does not pass through the relay
  // and set off the inspection.
  auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  client->fillRoot(0, {20, 180, 60});
  std::mutex mutex;
  std::optional<unsigned> modeWhenFirstSeen;
  // Declared after the mutex and the mode it writes, so the relay's destructor joins its threads
  // before those two go. The callback keeps the first mode it finds and ignores later ones,
  // because a mark set only after the server was asked would otherwise hide the wrong order.
  InspectingRelay relay(*server, [&] {
    std::lock_guard lock(mutex);
    if (modeWhenFirstSeen) return;
    for (const SysVSegment& segment : sysVSegmentsOfThisProcess()) {
      if (segment.size == pictureBytes) modeWhenFirstSeen = segment.mode;
    }
  });
  ASSERT_TRUE(relay);
  auto service =
      platform::x11::makeCaptureService(relay.displayName(), GrabMethod::systemVSharedMemory);
  const auto displays = displaysOf(*service);
  ASSERT_FALSE(displays.empty());
  auto capture = startCapture(*service, displays[0].displayID, toolConfiguration(width, height));
  ASSERT_FALSE(capture->startError) << capture->startError->localizedDescription;
  EXPECT_TRUE(waitForPicture(*capture, 0, bt709VideoRange({20, 180, 60})))
      << describeCentre(*capture);
  capture.reset();
  // The service still has its connection through the relay, so a callback could run now. The lock
  // is the last local declared and is released first, before the relay's destructor waits for
  // threads that may want it.
  std::lock_guard lock(mutex);
  ASSERT_TRUE(modeWhenFirstSeen) << "no System V segment of the picture's size was made";
  EXPECT_NE(*modeWhenFirstSeen & markedForRemoval, 0u)
      << "mode " << std::oct << *modeWhenFirstSeen << " when the server was first asked";
}

struct DepthCase {
  std::string description;
  std::string screen;
  std::string found;  // what the description must say of the screen
};

TEST(X11Capture, UnsupportedScreenDepthFailsTheStartSayingWhatItFoundAndNeeds) {
  // The masks tell the layouts apart: 0xf800, 0x7e0 and 0x1f are 5, 6 and 5 bits, while the 30-bit
  // screen has 10 bits a colour. That last one also uses 32 bits a pixel, so the pixel's size
  // alone would not show that it cannot be read as 24-bit colour.
  const std::vector<DepthCase> cases = {
      {"8-bit colour map", "1280x720x8", "depth 8, 8 bits a pixel, PseudoColor"},
      {"16-bit colour", "1280x720x16",
       "depth 16, 16 bits a pixel, TrueColor (red 0xf800, green 0x7e0, blue 0x1f)"},
      {"30-bit colour", "1280x720x30",
       "depth 30, 32 bits a pixel, TrueColor (red 0x3ff00000, green 0xffc00, blue 0x3ff)"},
  };
  for (const DepthCase& c : cases) {
    SCOPED_TRACE(c.description);
    Rig setup = makeRig({.screens = {c.screen}});
    ASSERT_TRUE(setup);
    auto capture = startCapture(*setup.service, setup.display(), toolConfiguration(640, 360));
    ASSERT_TRUE(capture->startError);
    const std::string& text = capture->startError->localizedDescription;
    EXPECT_NE(text.find("does not support the pixel format"), std::string::npos) << text;
    EXPECT_NE(text.find(c.found), std::string::npos) << text;
    EXPECT_NE(text.find("needs 24-bit colour"), std::string::npos) << text;
    // The message has to stay on one line even with the screen's description built into it.
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
    EXPECT_EQ(capture->collector.frameCount(), 0u);
  }
}

}  // namespace
}  // namespace talvenor::testing
