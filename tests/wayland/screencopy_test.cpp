// The project's own description of the wlroots screen-copy protocol, proven against headless
// sway: a frame of one output copied into a wl_shm buffer holds what the test client drew, and
// a copy with damage reports the rectangle that changed.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/wayland/connection.h"
#include "backends/wayland/wayland_owners.h"
#include "painting_client.h"
#include "sway_server.h"

namespace talvenor::testing {
namespace {

// One damage event's rectangle, kept in unsigned fields as the protocol sends it. The corner and
// area checks widen to 64 bits before they add or multiply, so a sum such as x + width cannot
// wrap.
struct Box {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// One frame object and everything the compositor sent about it.
struct Frame {
  wl::Owned<zwlr_screencopy_frame_v1> frame;
  struct ShmOffer {
    std::uint32_t format, width, height, stride;
  };
  // One entry per buffer event, gathered until the compositor says the list is complete; capture()
  // then picks from it.
  std::vector<ShmOffer> shmOffers;
  bool bufferDone = false;
  bool ready = false;
  bool failed = false;
  // Arrives on its own event after the copy is requested, so pixel() gives the right row only once
  // the frame is ready.
  std::uint32_t flags = 0;
  std::vector<Box> damage;
  // Null until capture() has chosen an offer. pixel() and expectPicture() dereference it
  // unchecked, so they need a frame that capture() returned.
  std::unique_ptr<ShmBuffer> buffer;

  bool ended() const { return ready || failed; }
  // The pixel at (x, y) from the top left of the output, as 0xRRGGBB.
  std::uint32_t pixel(std::uint32_t x, std::uint32_t y) const {
    // An inverted copy stores the bottom row first: with a height of 480, y = 0 then reads row 479
    // and y = 479 reads row 0.
    const bool inverted = (flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
    // The mask drops the X byte of XRGB8888, whose content has no meaning, so 0xff3366cc and
    // 0x003366cc both compare as 0x3366cc.
    return buffer->row(inverted ? buffer->height() - 1 - y : y)[x] & 0xffffffu;
  }
};

// `data` is the pointer given to add_listener in capture(), so a Frame must stay at one address
// while its events can still arrive.
Frame& frameOf(void* data) { return *static_cast<Frame*>(data); }

// libwayland aborts when an event arrives whose handler is null, so even linux_dmabuf, which these
// tests have no use for, gets an empty one.
const zwlr_screencopy_frame_v1_listener frameListener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
           std::uint32_t height, std::uint32_t stride) {
          frameOf(data).shmOffers.push_back({format, width, height, stride});
        },
    .flags = [](void* data, zwlr_screencopy_frame_v1*,
                std::uint32_t flags) { frameOf(data).flags = flags; },
    .ready = [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                std::uint32_t) { frameOf(data).ready = true; },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { frameOf(data).failed = true; },
    .damage =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
           std::uint32_t width, std::uint32_t height) {
          // Appended rather than assigned, because one copy may report several rectangles.
          frameOf(data).damage.push_back({x, y, width, height});
        },
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {},
    .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { frameOf(data).bufferDone = true; },
};

// A client of the screen-copy manager, separate from the one that draws.
class Screencopy {
 public:
  static std::unique_ptr<Screencopy> connect(const std::string& socketPath, std::string* failure) {
    auto opened = wl::Connection::open({socketPath, std::nullopt});
    if (!opened.ok()) {
      *failure = opened.error().localizedDescription;
      return nullptr;
    }
    auto copier = std::make_unique<Screencopy>();
    copier->connection_ = std::move(opened).value();
    const wl::Connection& connection = *copier->connection_;
    const wl::Global* manager = connection.find(zwlr_screencopy_manager_v1_interface.name);
    const wl::Global* shm = connection.find(wl_shm_interface.name);
    // Version 3 is the first with buffer_done, which capture() waits for; an older manager would
    // never send it.
    if (!manager || manager->version < 3 || !shm) {
      *failure = "the compositor offers no zwlr_screencopy_manager_v1 version 3 or no wl_shm";
      return nullptr;
    }
    copier->manager_ = wl::bind<zwlr_screencopy_manager_v1>(
        connection, *manager, &zwlr_screencopy_manager_v1_interface, 3);
    copier->shm_ = wl::bind<wl_shm>(connection, *shm, &wl_shm_interface, 1);
    copier->outputs_ = bindNamedOutputs(connection);
    // Binding only queues requests. The roundtrip lets the compositor handle them and delivers its
    // first events for the new objects before capture() looks up an output.
    if (base::Status done = copier->connection_->roundtrip(); !done.ok()) {
      *failure = done.error().localizedDescription;
      return nullptr;
    }
    return copier;
  }

  // Starts a capture of the output named `outputName` and waits until the compositor said which
  // buffers it takes; then makes the XRGB8888 wl_shm one.
  std::unique_ptr<Frame> capture(const std::string& outputName, std::string* failure) {
    wl_output* const output = findOutput(outputs_, outputName);
    if (!output) {
      *failure = "no output " + outputName;
      return nullptr;
    }
    auto frame = std::make_unique<Frame>();
    // The 0 is overlay_cursor: the pointer is left out of the picture, so it cannot upset the
    // comparison of every pixel.
    frame->frame.reset(zwlr_screencopy_manager_v1_capture_output(manager_.get(), 0, output));
    // Attached before anything is dispatched, or the first events would be lost. Returning the
    // unique_ptr later moves only the pointer, so the address registered here stays valid.
    zwlr_screencopy_frame_v1_add_listener(frame->frame.get(), &frameListener, frame.get());
    Frame& events = *frame;
    // Either event ends the wait: a capture that fails early need not send buffer_done, and
    // waiting for that alone could hang.
    if (base::Status done =
            connection_->dispatchUntil([&events] { return events.bufferDone || events.failed; });
        !done.ok()) {
      *failure = done.error().localizedDescription;
      return nullptr;
    }
    // pixel() reads 32-bit values with the colour in the low 24 bits, so only this format will do,
    // whatever order the offers came in.
    const auto offer = std::find_if(
        frame->shmOffers.begin(), frame->shmOffers.end(),
        [](const Frame::ShmOffer& shm) { return shm.format == WL_SHM_FORMAT_XRGB8888; });
    if (frame->failed || offer == frame->shmOffers.end()) {
      *failure = "the compositor offered no XRGB8888 wl_shm buffer";
      return nullptr;
    }
    // Size, stride and format are taken unchanged from the offer, since the protocol makes it an
    // error to copy into a buffer that doesn't match.
    frame->buffer = ShmBuffer::make(shm_.get(), offer->width, offer->height, offer->stride,
                                    offer->format, failure);
    if (!frame->buffer) return nullptr;
    return frame;
  }

  // Waits until the compositor has handled what was sent.
  bool sync(std::string* failure) {
    // Requests on one connection are handled in order, so when this returns the earlier copy
    // request has been processed, and any event it caused at once has been dispatched into its
    // Frame.
    if (base::Status done = connection_->roundtrip(); !done.ok()) {
      *failure = done.error().localizedDescription;
      return false;
    }
    return true;
  }

  // Waits for `frame` to be ready or to fail.
  bool finish(Frame& frame, std::string* failure) {
    // True means only that the frame ended, also when the compositor reported failure; callers
    // check `ready` separately.
    if (base::Status done = connection_->dispatchUntil([&frame] { return frame.ended(); });
        !done.ok()) {
      *failure = done.error().localizedDescription;
      return false;
    }
    return true;
  }

 private:
  std::unique_ptr<wl::Connection> connection_;  // first: released last
  wl::Owned<zwlr_screencopy_manager_v1> manager_;
  wl::Owned<wl_shm> shm_;
  NamedOutputs outputs_;
};

// Written as 0xRRGGBB with a zero top byte, the form pixel() returns, so the two compare directly.
constexpr std::uint32_t background = 0x3366cc;
constexpr std::uint32_t squareColour = 0xff8800;

// Every pixel of `frame` against `background` with `square` drawn on it; the first mismatch.
void expectPicture(const Frame& frame, const PaintingClient::Square& square) {
  std::size_t mismatches = 0;
  std::string first;
  for (std::uint32_t y = 0; y < frame.buffer->height(); ++y) {
    for (std::uint32_t x = 0; x < frame.buffer->width(); ++x) {
      // The right and bottom edges are exclusive: x = 100 with size 64 covers columns 100 to 163.
      // Widening the unsigned coordinate keeps the comparison with the square's fields signed.
      const bool inSquare = std::int64_t{x} >= square.x &&
                            std::int64_t{x} < square.x + square.size &&
                            std::int64_t{y} >= square.y && std::int64_t{y} < square.y + square.size;
      const std::uint32_t want = inSquare ? square.colour : background;
      const std::uint32_t got = frame.pixel(x, y);
      if (got == want) continue;
      // All mismatches are counted but only the first is described, so a wholly wrong 640x480
      // picture gives one message instead of 307200. Colours print in decimal: 0x3366cc appears as
      // 3368652.
      if (mismatches++ == 0) {
        first = "at " + std::to_string(x) + "," + std::to_string(y) + ": " + std::to_string(got) +
                " instead of " + std::to_string(want);
      }
    }
  }
  EXPECT_EQ(mismatches, 0u) << "first " << first;
}

// The corners are the last pixels inside the square, hence the - 1: a square at x = 400 of size 32
// is tested at 400 and 431. Different corners may lie in different boxes, so damage split into
// pieces passes too.
bool covers(const std::vector<Box>& boxes, const PaintingClient::Square& square) {
  // Each corner of the square lies in some damage box.
  for (const std::int64_t x : {std::int64_t{square.x}, std::int64_t{square.x} + square.size - 1}) {
    for (const std::int64_t y :
         {std::int64_t{square.y}, std::int64_t{square.y} + square.size - 1}) {
      const bool inside = std::any_of(boxes.begin(), boxes.end(), [&](const Box& box) {
        return x >= box.x && x < std::int64_t{box.x} + box.width && y >= box.y &&
               y < std::int64_t{box.y} + box.height;
      });
      if (!inside) return false;
    }
  }
  return true;
}

class WaylandScreencopy : public ::testing::Test {
 protected:
  // A skip or a fatal failure here keeps the test body from running, so the tests use the three
  // members without null checks.
  void SetUp() override {
    if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
    std::string failure;
    // The client on the second output: the copy must be of the output asked for.
    sway_ = SwayServer::start(
        {.outputs = {"mode 1280x720 position 0 0", "mode 640x480 position 1280 0"}}, &failure);
    ASSERT_TRUE(sway_) << failure;
    client_ = PaintingClient::start(sway_->socketPath(), "HEADLESS-2", &failure);
    ASSERT_TRUE(client_) << failure;
    // The window must be as large as its output, since expectPicture() compares every pixel of the
    // output with what the client drew.
    ASSERT_EQ(client_->width(), 640u);
    ASSERT_EQ(client_->height(), 480u);
    copier_ = Screencopy::connect(sway_->socketPath(), &failure);
    ASSERT_TRUE(copier_) << failure;
  }

  // Declared first and so destroyed last: both clients disconnect while the server still runs.
  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<PaintingClient> client_;
  std::unique_ptr<Screencopy> copier_;
};

TEST_F(WaylandScreencopy, CopiesOneOutputIntoShm) {
  const PaintingClient::Square square{.x = 100, .y = 50, .size = 64, .colour = squareColour};
  std::string failure;
  // A plain copy takes the output as it stands without waiting for a change, so the picture has to
  // be painted before the capture.
  ASSERT_TRUE(client_->paint(background, square, &failure)) << failure;

  const auto frame = copier_->capture("HEADLESS-2", &failure);
  ASSERT_TRUE(frame) << failure;
  EXPECT_EQ(frame->buffer->width(), 640u);
  EXPECT_EQ(frame->buffer->height(), 480u);
  // At least four bytes a pixel, 2560 for this width; the compositor may pad its rows beyond that.
  EXPECT_GE(frame->buffer->stride(), 640u * 4);
  zwlr_screencopy_frame_v1_copy(frame->frame.get(), frame->buffer->buffer());
  ASSERT_TRUE(copier_->finish(*frame, &failure)) << failure;
  ASSERT_TRUE(frame->ready) << "the copy failed";
  expectPicture(*frame, square);
}

TEST_F(WaylandScreencopy, CopyWithDamageWaitsForAChangeAndReportsIt) {
  const PaintingClient::Square before{.x = 100, .y = 50, .size = 64, .colour = squareColour};
  const PaintingClient::Square after{.x = 400, .y = 300, .size = 32, .colour = squareColour};
  std::string failure;
  ASSERT_TRUE(client_->paint(background, before, &failure)) << failure;
  // The first copy with damage after a change reports the whole output: take it, then move
  // the square so that the second one sees only the square's old and new places change.
  for (const auto& [square, tight] : {std::pair{before, false}, std::pair{after, true}}) {
    SCOPED_TRACE(tight ? "second copy" : "first copy");
    const auto frame = copier_->capture("HEADLESS-2", &failure);
    ASSERT_TRUE(frame) << failure;
    zwlr_screencopy_frame_v1_copy_with_damage(frame->frame.get(), frame->buffer->buffer());
    // The painter has its own connection, and nothing orders requests across two of them. Without
    // this roundtrip the paint could be handled before the copy is waiting, and the change would
    // be missed.
    ASSERT_TRUE(copier_->sync(&failure)) << failure;
    EXPECT_FALSE(frame->ended()) << "copied before anything changed";
    // The first round paints the same picture again and relies on that repaint counting as a
    // change; the second moves the square.
    ASSERT_TRUE(client_->paint(background, tight ? after : before, &failure)) << failure;
    ASSERT_TRUE(copier_->finish(*frame, &failure)) << failure;
    ASSERT_TRUE(frame->ready) << "the copy failed";
    expectPicture(*frame, square);
    ASSERT_FALSE(frame->damage.empty());
    // The first copy's damage is the whole output, which would fail the area limit below.
    if (!tight) continue;
    // The old place changes as well, because the background is painted back over it.
    EXPECT_TRUE(covers(frame->damage, before)) << "the square's old place is not in the damage";
    EXPECT_TRUE(covers(frame->damage, after)) << "the square's new place is not in the damage";
    std::uint64_t area = 0;
    for (const Box& box : frame->damage) area += std::uint64_t{box.width} * box.height;
    // The limit is 153600 pixels. The two squares alone make 64 * 64 + 32 * 32 = 5120, and even a
    // single box around both, 332 by 282, makes 93624, so the compositor may merge them, but
    // damage of the whole output fails.
    EXPECT_LT(area, 640u * 480u / 2) << "the damage is not tight around the change";
  }
}

}  // namespace
}  // namespace talvenor::testing
