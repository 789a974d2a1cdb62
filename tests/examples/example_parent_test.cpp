// The example parent application (examples/parent) with the real tool against real Xvfb servers:
// the picture it writes, and what its user is told for each way a capture ends.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "png_pixels.h"
#include "support/child_process.h"
#include "x11_descriptions.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

// The exit statuses expected of the example, one for each kind of ending.
constexpr int kStopped = 0;
constexpr int kOwnFailure = 1;
constexpr int kMonitorMissing = 2;
constexpr int kNoAccess = 3;
constexpr int kCaptureStopped = 4;

// A folder of the test's own for the pictures, removed afterwards.
class ScratchDir {
 public:
  // The process id and the test's name keep runs and tests apart. The name comes from the running
  // test, so this must be constructed inside a test body.
  ScratchDir()
      : path_(::testing::TempDir() + "example-parent-" + std::to_string(::getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name()) {
    std::filesystem::create_directories(path_);
  }
  ~ScratchDir() { std::filesystem::remove_all(path_); }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// Null when the server does not start, with the reason already recorded as a failure. That does
// not stop the test, so callers assert on the result before using it.
std::unique_ptr<XvfbServer> startServer() {
  std::string failure;
  auto server = XvfbServer::start({.screens = {"1280x720x24"}}, &failure);
  if (!server) ADD_FAILURE() << failure;
  return server;
}

// The options common to all the runs, then the test's own. 640x360 is exactly half the server's
// 1280x720 screen in both directions.
std::vector<std::string> exampleArguments(std::vector<std::string> more) {
  std::vector<std::string> arguments = {"--tool", TALVENOR_TOOL, "--size", "640x360"};
  arguments.insert(arguments.end(), more.begin(), more.end());
  return arguments;
}

ChildOptions onDisplay(const std::string& displayName) {
  return {.environment = {"DISPLAY=" + displayName}};
}

// Reads the child's standard output into `seen` until it holds `text`; false at the deadline.
bool waitForOutput(ChildProcess& child, std::string& seen, const std::string& text,
                   Clock::duration timeout) {
  // A fixed deadline, so output that keeps coming without the text cannot extend the wait. `seen`
  // may end up holding more than `text`, and a caller waiting for the same text again must clear
  // it first.
  const auto deadline = Clock::now() + timeout;
  while (seen.find(text) == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left <= 0ms) return false;
    pollfd fd{child.stdoutFd(), POLLIN, 0};
    // A timeout or an interrupted poll goes back to the deadline check, which decides whether to
    // give up.
    if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = ::read(child.stdoutFd(), chunk, sizeof chunk);
    // End of file: the child has closed its output and the text can no longer come.
    if (got <= 0) return false;
    seen.append(chunk, static_cast<std::size_t>(got));
  }
  return true;
}

// The default status equals none of the expected ones, so an example that did not exit normally
// also fails the caller's comparison.
struct Ending {
  int status = -1;
  std::string err;
};

// Waits for the exit before collecting standard error, so the text is the complete report. A death
// by signal counts as a failure here, not as an ending.
Ending endOf(ChildProcess& child) {
  const auto ended = child.wait(20s);
  if (!ended || !ended->exited) {
    ADD_FAILURE() << "the example did not exit";
    return {};
  }
  return {ended->exitCode, child.readStderrToEnd(5s)};
}

TEST(ExampleParent, WritesTheNewestFrameAsAPngInTheScreensColours) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  // Four by two swatches of 320x360 on the 1280x720 screen, captured at half size.
  static_assert(std::size(swatches) == 8);
  // Swatch 5 falls in column 1, row 1, so its rectangle starts at (320, 360).
  for (int i = 0; i < 8; ++i) {
    client->fillRectangle(0, (i % 4) * 320, (i / 4) * 360, 320, 360, swatches[i].colour);
  }

  ScratchDir scratch;
  const std::string png = scratch.file("frame.png");
  // The frame limit makes the example end by itself, so the run needs no signal.
  const RunResult run =
      runToEnd(TALVENOR_EXAMPLE_PARENT, exampleArguments({"--frames", "3", "--png", png}), 30s,
               onDisplay(server->displayName()));
  ASSERT_TRUE(run.exit && run.exit->exited) << run.err;
  EXPECT_EQ(run.exit->exitCode, kStopped) << run.err;
  EXPECT_EQ(run.err, "talvenor-example-parent: capture stopped as asked after 3 frames\n");
  EXPECT_NE(run.out.find("wrote " + png + " (frame 3)"), std::string::npos) << run.out;

  const std::optional<RgbPicture> picture = readPng(png, 640, 360);
  ASSERT_TRUE(picture);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(swatches[i].description);
    const Rgb c = swatches[i].colour;
    // The centre of the swatch, and a pixel just inside its top left corner.
    const int x = (i % 4) * 160, y = (i / 4) * 180;
    // In the half-size picture swatch 5 starts at (160, 180), so it is read at (240, 270) and
    // (162, 182). The corner pixel catches a picture that is shifted or wrongly scaled, which the
    // centre alone would miss.
    EXPECT_LE(picture->distance(x + 80, y + 90, c.r, c.g, c.b), 2);
    EXPECT_LE(picture->distance(x + 2, y + 2, c.r, c.g, c.b), 2);
  }
}

TEST(ExampleParent, TellsItsUserWhyTheCaptureCouldNotStart) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string noServer = unusedDisplayName();
  struct Case {
    const char* description;
    std::string displayName;
    std::vector<std::string> arguments;
    int status;
    std::string message;  // what the user reads, from the start of the line
  };
  // 4000000000 fits in 32 bits, so it passes as a display number and is reported as missing, not
  // as a bad argument. The two cases without a server share a status but differ in message: with
  // no display given, the listing fails first; with a saved one, the capture does.
  const Case cases[] = {
      {"a saved display that the server does not have",
       server->displayName(),
       {"--display", "4000000000"},
       kMonitorMissing,
       "talvenor-example-parent: that monitor is not available any more; choose another one"},
      {"no display server, so nothing to list",
       noServer,
       {},
       kNoAccess,
       "talvenor-example-parent: cannot list the displays: " +
           x11_descriptions::noServer(noServer)},
      {"no display server for a saved display: the tool's permission prefix, then the cause",
       noServer,
       {"--display", "66"},
       kNoAccess,
       "talvenor-example-parent: the screen cannot be captured: " +
           x11_descriptions::noServer(noServer)},
      {"a frame rate the tool refuses",
       server->displayName(),
       {"--fps", "45"},
       kOwnFailure,
       "talvenor-example-parent: the capture tool refused this program's arguments"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const RunResult run = runToEnd(TALVENOR_EXAMPLE_PARENT, exampleArguments(c.arguments), 30s,
                                   onDisplay(c.displayName));
    ASSERT_TRUE(run.exit && run.exit->exited) << run.err;
    EXPECT_EQ(run.exit->exitCode, c.status) << run.err;
    EXPECT_EQ(run.err.rfind(c.message, 0), 0u) << run.err;
    // The first newline must be the last character. For an empty text both sides would be npos and
    // agree, so it is the prefix check above that rules out silence.
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "one line: " << run.err;
  }
}

TEST(ExampleParent, WritesAPictureOnSignalAndStopsQuietlyWhenAsked) {
  auto server = startServer();
  ASSERT_TRUE(server);
  auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  client->fillRoot(0, {0, 0, 255});
  ScratchDir scratch;
  const std::string png = scratch.file("asked.png");
  ChildProcess example(TALVENOR_EXAMPLE_PARENT, exampleArguments({"--png", png}),
                       onDisplay(server->displayName()));
  std::string out;
  // SIGUSR1 ends a process that has no handler for it, so no signal is sent until the example
  // reports that it is running and has a frame to write.
  ASSERT_TRUE(waitForOutput(example, out, "first frame\n", 20s)) << out;

  // The picture is of the newest frame: after a repaint, a later request shows the new colour.
  client->fillRoot(0, {255, 0, 0});
  bool red = false;
  // A frame from before the repaint may still be the newest one when a request arrives, so blue
  // pictures are tolerated for up to 50 requests.
  for (int request = 1; request <= 50 && !red; ++request) {
    ::kill(example.pid(), SIGUSR1);
    // The file is read only after the example has announced it, not right after the signal.
    ASSERT_TRUE(waitForOutput(example, out, "wrote " + png, 20s)) << out;
    // Without this the next wait would match the old line at once and read a picture that may not
    // be rewritten yet.
    out.clear();
    const std::optional<RgbPicture> picture = readPng(png, 640, 360);
    ASSERT_TRUE(picture);
    red = picture->distance(320, 180, 255, 0, 0) <= 2;
    if (!red) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(red) << "no picture showed the repaint";

  // The example closes its end of the pipe; the tool takes that as the end, quietly.
  ::kill(example.pid(), SIGTERM);
  const Ending ending = endOf(example);
  EXPECT_EQ(ending.status, kStopped) << ending.err;
  // The number of frames depends on timing, so only the text before it is compared.
  EXPECT_EQ(ending.err.rfind("talvenor-example-parent: capture stopped as asked after ", 0), 0u)
      << ending.err;
}

TEST(ExampleParent, SaysTheCaptureStoppedWhenTheServerIsKilled) {
  auto server = startServer();
  ASSERT_TRUE(server);
  const std::string displayName = server->displayName();
  ChildProcess example(TALVENOR_EXAMPLE_PARENT, exampleArguments({}), onDisplay(displayName));
  std::string out;
  ASSERT_TRUE(waitForOutput(example, out, "first frame\n", 20s)) << out;

  // Killed only after a first frame, so the ending is that of a running capture and not of one
  // that could not start.
  server->kill();
  const Ending ending = endOf(example);
  EXPECT_EQ(ending.status, kCaptureStopped) << ending.err;
  EXPECT_EQ(ending.err.rfind("talvenor-example-parent: the capture stopped after ", 0), 0u)
      << ending.err;
  EXPECT_NE(ending.err.find(displayName), std::string::npos) << "names the server: " << ending.err;
}

}  // namespace
}  // namespace talvenor::testing
