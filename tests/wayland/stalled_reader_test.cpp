// A parent that stops reading until the tool blocks in the middle of a frame, and then reads
// again, gets the newest picture at once: the tool keeps only the latest frame, so after the
// frames that were already under way at most one more old one comes. The tool runs as a child on
// each backend's real stack (X11 on Xvfb, screencopy on headless sway, the portal on headless
// mutter), whose whole screen the test repaints while the reader is stalled.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/ioctl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backends/wayland/output_list.h"
#include "backends/x11/display_list.h"
#include "capture_harness.h"
#include "mutter_server.h"
#include "painting_client.h"
#include "portal_grant.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "sway_server.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Half of a 1280x720 screen: the frames fill the pipe (grown towards one frame) in about a frame
// and a half, so the tool blocks in the middle of one.
constexpr int width = 640;
constexpr int height = 360;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);
constexpr Rgb colours[] = {{200, 40, 40}, {40, 40, 200}};
// Frames of the old picture that may come once the reader reads again: the whole frame the pipe
// holds at this size, and the rest of the one the tool was blocked in.
constexpr int oldFramesAllowed = 2;
constexpr int roundsPerPause = 3;
// The moving square: in the top quarter of the screen, whose lower half alone tells the colour.
constexpr int squareSide = 160;
constexpr int squaresAcross = 1280 / squareSide;
constexpr Rgb squareColour{230, 220, 60};

// A display server of its own whose whole screen the test paints, and how the tool reaches it.
class Screen {
 public:
  virtual ~Screen() = default;
  virtual ChildOptions session() const = 0;
  virtual std::uint32_t displayID() const = 0;
  // Paints the whole screen in `background` with a small square in the top quarter, `step`
  // square sides from the left, and returns once the server shows it; false (with the reason as
  // a test failure) when it cannot.
  virtual bool paint(Rgb background, int step) = 0;
};

std::uint32_t packed(Rgb colour) {
  return std::uint32_t{colour.r} << 16 | std::uint32_t{colour.g} << 8 | colour.b;
}

class XvfbScreen final : public Screen {
 public:
  static std::unique_ptr<Screen> start() {
    // The tool's DISPLAY is the one the test gives it, not one this process inherited.
    ::unsetenv("DISPLAY");
    auto screen = std::make_unique<XvfbScreen>();
    std::string failure;
    screen->server_ = XvfbServer::start(&failure);
    if (!screen->server_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    // The painter connects first and stays: an X server resets when its last client leaves.
    screen->client_ = XClient::connect(screen->server_->displayName());
    const auto listed = platform::x11::listDisplays(screen->server_->displayName());
    if (!screen->client_ || !listed.ok() || listed->empty()) {
      ADD_FAILURE() << "the new X server cannot be painted or offers no display";
      return nullptr;
    }
    screen->displayID_ = listed->front().displayID;
    return screen;
  }
  ChildOptions session() const override {
    return {.environment = {"DISPLAY=" + server_->displayName(), "XDG_SESSION_TYPE=x11"}};
  }
  std::uint32_t displayID() const override { return displayID_; }
  bool paint(Rgb background, int step) override {
    client_->fillRoot(0, background);
    client_->fillRectangle(0, squareSide * (step % squaresAcross), 0, squareSide, squareSide,
                           squareColour);
    return true;
  }

 private:
  std::unique_ptr<XvfbServer> server_;
  std::unique_ptr<XClient> client_;
  std::uint32_t displayID_ = 0;
};

// A fullscreen window of the tests' own painting client fills the monitor on both compositors.
class CompositorScreen : public Screen {
 public:
  bool paint(Rgb background, int step) override {
    std::string failure;
    const bool painted =
        client_->paint(packed(background),
                       PaintingClient::Square{.x = squareSide * (step % squaresAcross),
                                              .y = 0,
                                              .size = squareSide,
                                              .colour = packed(squareColour)},
                       &failure);
    if (!painted) ADD_FAILURE() << failure;
    return painted;
  }
  std::uint32_t displayID() const override {
    return platform::wayland::displayIdForName(connector_);
  }

 protected:
  bool openWindow(const std::string& socketPath, const std::string& connector) {
    connector_ = connector;
    std::string failure;
    client_ = PaintingClient::start(socketPath, connector, &failure);
    if (!client_) ADD_FAILURE() << failure;
    return client_ != nullptr;
  }

 private:
  std::string connector_;
  std::unique_ptr<PaintingClient> client_;
};

class SwayScreen final : public CompositorScreen {
 public:
  static std::unique_ptr<Screen> start() {
    auto screen = std::make_unique<SwayScreen>();
    std::string failure;
    screen->sway_ = SwayServer::start({.outputs = {"mode 1280x720 position 0 0"}}, &failure);
    if (!screen->sway_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    if (!screen->openWindow(screen->sway_->socketPath(), "HEADLESS-1")) return nullptr;
    return screen;
  }
  ChildOptions session() const override {
    return {.environment = {"WAYLAND_DISPLAY=" + sway_->socketPath(), "XDG_SESSION_TYPE=wayland"}};
  }

 private:
  std::unique_ptr<SwayServer> sway_;  // first: outlives the window
};

class MutterScreen final : public CompositorScreen {
 public:
  static std::unique_ptr<Screen> start() {
    auto screen = std::make_unique<MutterScreen>();
    std::string failure;
    screen->mutter_ = MutterServer::start({.monitors = {"1280x720"}, .portals = true}, &failure);
    if (!screen->mutter_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    if (!screen->openWindow(screen->mutter_->socketPath(), "Meta-0")) return nullptr;
    // The monitor granted in the portal, and the grant kept where the tool looks for it.
    const auto token = grantMonitor(*screen->mutter_, "Meta-0", &failure);
    if (!token) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    screen->state_ = screen->mutter_->runtimeDirectory() + "/tool-state";
    const fs::path tokenFile = fs::path(screen->state_) / "talvenor-screen-capture" /
                               ("screencast-" + std::to_string(screen->displayID()) + ".token");
    fs::create_directories(tokenFile.parent_path());
    std::ofstream(tokenFile) << *token << "\n";
    return screen;
  }
  ChildOptions session() const override {
    return {.environment = {"WAYLAND_DISPLAY=" + mutter_->socketPath(), "XDG_SESSION_TYPE=wayland",
                            "DBUS_SESSION_BUS_ADDRESS=" + mutter_->busAddress(),
                            "XDG_RUNTIME_DIR=" + mutter_->runtimeDirectory(),
                            "XDG_STATE_HOME=" + state_}};
  }

 private:
  std::unique_ptr<MutterServer> mutter_;  // first: outlives the window
  std::string state_;
};

struct Backend {
  const char* name;
  std::function<bool()> installed;
  std::function<std::unique_ptr<Screen>()> start;
};

const Backend backends[] = {
    {"X11", [] { return true; }, &XvfbScreen::start},
    {"Screencopy", &SwayServer::installed, &SwayScreen::start},
    {"Portal", [] { return MutterServer::installed() && MutterServer::portalsInstalled(); },
     &MutterScreen::start},
};

struct Case {
  std::size_t backend;  // in `backends`
  int fps;
};

void PrintTo(const Case& c, std::ostream* out) {
  *out << backends[c.backend].name << " at " << c.fps << " fps";
}

std::string caseName(const ::testing::TestParamInfo<Case>& info) {
  return std::string(backends[info.param.backend].name) + "At" + std::to_string(info.param.fps);
}

constexpr int pageBytes = 4096;

int bytesInPipe(int fd) {
  int bytes = 0;
  return ::ioctl(fd, FIONREAD, &bytes) == 0 ? bytes : 0;
}

int pipeCapacity(int fd) { return ::fcntl(fd, F_GETPIPE_SZ); }

bool pipeHasData(int fd) {
  pollfd readable{fd, POLLIN, 0};
  return ::poll(&readable, 1, 0) > 0 && (readable.revents & POLLIN);
}

// Whether the lower half of `frame` (below the square) shows `colour`, each sample within 1.
bool lowerHalfIs(std::string_view frame, Rgb colour) {
  const Ycbcr expected = bt709VideoRange(colour);
  const auto near = [](char sample, int value) {
    return std::abs(static_cast<std::uint8_t>(sample) - value) <= 1;
  };
  const std::size_t luma = std::size_t{width} * height;
  for (std::size_t i = luma / 2; i < luma; ++i) {
    if (!near(frame[i], expected.y)) return false;
  }
  for (std::size_t i = luma + luma / 4; i < frameBytes; i += 2) {
    if (!near(frame[i], expected.cb) || !near(frame[i + 1], expected.cr)) return false;
  }
  return true;
}

// How the screen changes while the reader is stalled: only the one repaint in the new colour,
// or also a square moving at about the display's rate all through, so that the capture has new
// pictures to take the whole time the tool is blocked.
enum class Drawing { stillButTheRepaint, movingAllThrough };

class StalledReader : public ::testing::TestWithParam<Case> {};

TEST_P(StalledReader, GetsTheNewPictureWithinTwoOldFramesOfReadingAgain) {
  const Backend& backend = backends[GetParam().backend];
  if (!backend.installed()) GTEST_SKIP() << backend.name << "'s display server is not installed";
  const std::unique_ptr<Screen> screen = backend.start();
  ASSERT_TRUE(screen);
  int step = 0;
  ASSERT_TRUE(screen->paint(colours[0], step));
  ChildProcess tool(TALVENOR_TOOL,
                    {std::to_string(screen->displayID()), std::to_string(GetParam().fps),
                     std::to_string(width), std::to_string(height)},
                    screen->session());

  // Reads frames until one shows `colour`; the number read before it, or -1 when none comes
  // within a generous while (the stream ended or stopped showing the screen).
  const auto framesBefore = [&](Rgb colour) {
    for (int read = 0; read < 600; ++read) {
      const std::string frame = tool.readStdout(frameBytes, 20s);
      if (frame.size() != frameBytes) return -1;
      if (lowerHalfIs(frame, colour)) return read;
    }
    return -1;
  };
  ASSERT_GE(framesBefore(colours[0]), 0) << tool.readStderrToEnd(1s);

  std::size_t shown = 0;
  for (const Drawing drawing : {Drawing::stillButTheRepaint, Drawing::movingAllThrough}) {
    for (const auto pause : {100ms, 400ms, 1000ms}) {
      for (int round = 0; round < roundsPerPause; ++round) {
        const char* drawn = drawing == Drawing::movingAllThrough ? "moving" : "still";
        SCOPED_TRACE(std::string("a ") + drawn + " screen, the tool blocked for " +
                     std::to_string(pause.count()) + " ms, round " + std::to_string(round + 1));
        // Caught up: the pipe holds no more than the frame under way when reading stops.
        while (pipeHasData(tool.stdoutFd())) {
          ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes);
        }
        const std::size_t next = 1 - shown;
        // Paints until `until` (at least once): the square moves about once a display frame.
        const auto paintUntil = [&](std::size_t colour, Clock::time_point until) {
          do {
            if (!screen->paint(colours[colour], ++step)) return false;
            std::this_thread::sleep_for(10ms);
          } while (Clock::now() < until);
          return true;
        };
        // The tool blocks in the middle of a frame once the pipe is full.
        const auto fullAt = Clock::now() + 20s;
        while (bytesInPipe(tool.stdoutFd()) + pageBytes < pipeCapacity(tool.stdoutFd())) {
          ASSERT_LT(Clock::now(), fullAt) << "the tool never filled the pipe";
          if (drawing == Drawing::movingAllThrough) {
            ASSERT_TRUE(paintUntil(shown, Clock::now()));
          } else {
            std::this_thread::sleep_for(1ms);
          }
        }
        // Halfway through the pause, so that the tool has made pictures all the while before
        // the new one comes; at once in a short pause, which leaves a compositor that sends a
        // picture a few of its frames after the paint the time to send it.
        const auto blocked = Clock::now();
        const auto repaintAt = blocked + (pause < 400ms ? 0ms : pause / 2);
        const auto resumeAt = blocked + pause;
        if (drawing == Drawing::movingAllThrough) {
          ASSERT_TRUE(paintUntil(shown, repaintAt));
          ASSERT_TRUE(paintUntil(next, resumeAt));
        } else {
          std::this_thread::sleep_until(repaintAt);
          ASSERT_TRUE(screen->paint(colours[next], step));
          std::this_thread::sleep_until(resumeAt);
        }
        shown = next;
        const auto resumed = Clock::now();
        const int oldFrames = framesBefore(colours[shown]);
        const auto delay =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - resumed);
        ASSERT_GE(oldFrames, 0) << "the new picture never came";
        // For the record (bench/RESULTS.md), not a check: the time depends on the machine.
        std::printf(
            "%s at %d fps, %s screen, blocked %lld ms: %d old frames, new picture after "
            "%lld ms\n",
            backend.name, GetParam().fps, drawn, static_cast<long long>(pause.count()), oldFrames,
            static_cast<long long>(delay.count()));
        EXPECT_LE(oldFrames, oldFramesAllowed);
      }
    }
  }
  tool.closeStdout();
  const auto ended = tool.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

INSTANTIATE_TEST_SUITE_P(EveryBackendAndRate, StalledReader,
                         ::testing::Values(Case{0, 30}, Case{0, 60}, Case{1, 30}, Case{1, 60},
                                           Case{2, 30}, Case{2, 60}),
                         caseName);

}  // namespace
}  // namespace talvenor::testing
