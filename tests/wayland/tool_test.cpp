// The tool and the display lister run as children in a Wayland session on headless sway: what is
// the screencopy service's own (the outputs listed, an output sway cannot switch off, an output
// unplugged). What every backend shares is tested over the table of backends in
// tests/hardening/every_backend_test.cpp.

#include <gtest/gtest.h>

#include <string>

#include "backends/wayland/output_list.h"
#include "capture_harness.h"
#include "painting_client.h"
#include "support/child_process.h"
#include "support/ending_catalogue.h"
#include "support/lister_output.h"
#include "support/tool_contract.h"
#include "sway_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

constexpr int width = 320;
constexpr int height = 240;
constexpr std::size_t frameBytes = std::size_t{width} * height * 3 / 2;
constexpr std::uint32_t colour = 0x1ec864;

class WaylandTool : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
    std::string failure;
    sway_ = SwayServer::start(
        {.outputs = {"mode 1280x720 position 0 0", "mode 640x480 position 1280 0"}}, &failure);
    ASSERT_TRUE(sway_) << failure;
    client_ = PaintingClient::start(sway_->socketPath(), "HEADLESS-2", &failure);
    ASSERT_TRUE(client_) << failure;
    ASSERT_TRUE(client_->paint(colour, std::nullopt, &failure)) << failure;
  }

  // A Wayland session as a desktop sets it up: DISPLAY too, for XWayland, which must not win.
  ChildOptions inSession() const {
    return {.environment = {"WAYLAND_DISPLAY=" + sway_->socketPath(), "DISPLAY=:97",
                            "XDG_SESSION_TYPE=wayland"}};
  }
  static std::vector<std::string> arguments(std::uint32_t displayID) {
    return {std::to_string(displayID), "30", std::to_string(width), std::to_string(height)};
  }
  static std::uint32_t second() { return platform::wayland::displayIdForName("HEADLESS-2"); }

  std::unique_ptr<SwayServer> sway_;
  std::unique_ptr<PaintingClient> client_;
};

TEST_F(WaylandTool, ListerPrintsEveryOutputAndTheSameAsJson) {
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->exitCode, 0) << run.err;
  const std::string first = std::to_string(platform::wayland::displayIdForName("HEADLESS-1"));
  EXPECT_EQ(run.out, first + " 1280x720+0+0 HEADLESS-1\n" + std::to_string(second()) +
                         " 640x480+1280+0 HEADLESS-2\n");
  EXPECT_EQ(run.err, "");

  expectJsonListsTheSame(TALVENOR_LIST_DISPLAYS, run.out, inSession());
}

// Every identifier the lister prints is one the capture tool streams.
TEST_F(WaylandTool, EachListedOutputIsOneTheToolCaptures) {
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(run.exit);
  ASSERT_EQ(run.exit->exitCode, 0) << run.err;
  const std::vector<std::uint32_t> listed = listedIdentifiers(run.out);
  ASSERT_EQ(listed.size(), 2u) << run.out;
  for (const std::uint32_t displayID : listed) {
    SCOPED_TRACE(displayID);
    ChildProcess tool(TALVENOR_TOOL, arguments(displayID), inSession());
    EXPECT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes) << tool.readStderrToEnd(1s);
    tool.closeStdout();
    const auto ended = tool.wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 0);
    EXPECT_EQ(tool.readStderrToEnd(1s), "");
  }
}

// sway 1.7 cannot switch off an output of its headless backend: wlroots refuses the change and
// `swaymsg` still answers success. The output goes on showing what it is given, so the stream
// must too, and the output stays a display to choose. (Where sway does switch an output off, it
// withdraws the output's wl_output, which ends the stream as an unplug does: WaylandToolUnplug.)
TEST_F(WaylandTool, AnOutputSwayCannotSwitchOffStaysListedAndItsStreamLive) {
  ChildProcess tool(TALVENOR_TOOL, arguments(second()), inSession());
  ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
  std::string failure;
  ASSERT_TRUE(sway_->command({"output", "HEADLESS-2", "disable"}, &failure)) << failure;
  constexpr Rgb next{0xd0, 0x20, 0x30};
  ASSERT_TRUE(client_->paint(0xd02030, std::nullopt, &failure)) << failure;
  // The stream writes a frame each tick: the new picture must come, within a generous deadline.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  bool shown = false;
  while (!shown && std::chrono::steady_clock::now() < deadline) {
    const std::string frame = tool.readStdout(frameBytes, 10s);
    ASSERT_EQ(frame.size(), frameBytes) << tool.readStderrToEnd(1s);
    shown = packedFrameIs(frame, width, height, next);
  }
  EXPECT_TRUE(shown) << "the stream kept the picture from before the command";

  const RunResult listed = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(listed.exit);
  EXPECT_EQ(listed.exit->exitCode, 0) << listed.err;
  EXPECT_NE(listed.out.find(std::to_string(second()) + " 640x480+1280+0 HEADLESS-2\n"),
            std::string::npos)
      << listed.out;
  tool.closeStdout();
  const auto ended = tool.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

// Nested in another sway, each output is a window there: closing it unplugs the output.
TEST(WaylandToolUnplug, AnOutputUnpluggedStopsTheCaptureWithOneLineNamingIt) {
  if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
  std::string failure;
  const auto host = SwayServer::start({}, &failure);
  ASSERT_TRUE(host) << failure;
  const auto nested = SwayServer::start(
      {.outputs = {"position 0 0", "position 1000 0"}, .nestedIn = host->socketPath()}, &failure);
  ASSERT_TRUE(nested) << failure;
  ChildProcess tool(TALVENOR_TOOL,
                    {std::to_string(platform::wayland::displayIdForName("WL-2")), "30",
                     std::to_string(width), std::to_string(height)},
                    {.environment = {"WAYLAND_DISPLAY=" + nested->socketPath()}});
  ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
  ASSERT_TRUE(host->command({"[title=\"wlroots - WL-2\"]", "kill"}, &failure)) << failure;
  const auto ended = tool.waitReadingStdout(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->exitCode, 1);
  const std::string err = tool.readStderrToEnd(1s);
  EXPECT_EQ(err, contract::streamStopped(
                     catalogue::displayGone("WL-2", platform::wayland::displayIdForName("WL-2"))));
}

}  // namespace
}  // namespace talvenor::testing
