// The tool and the display lister run as children in a GNOME session on headless mutter: the
// capture goes through the desktop portal and PipeWire, with the grant a test prepares in the
// portal's permission store (or the dialog refused), and ends as on X11.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "capture_harness.h"
#include "mutter_server.h"
#include "painting_client.h"
#include "platform/wayland/output_list.h"
#include "portal_grant.h"
#include "support/child_process.h"
#include "support/tool_contract.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int width = 320;
constexpr int height = 240;
constexpr std::size_t frameBytes = std::size_t{width} * height * 3 / 2;
constexpr char permissionPrefix[] =
    "Allow Talvenor screen recording in System Settings, then retry. ";

// The form of the restore tokens xdg-desktop-portal 1.16 hands out (GLib's UUID text).
const std::regex portalTokenForm("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
// Of that form, but in no permission store.
constexpr char staleToken[] = "0b4c6f52-0d0e-4c53-9a51-6a8a2f3a1c77";

std::uint32_t idOf(const std::string& connector) {
  return platform::wayland::displayIdForName(connector);
}

std::vector<std::string> arguments(std::uint32_t displayID) {
  return {std::to_string(displayID), "30", std::to_string(width), std::to_string(height)};
}

Rgb rgbOf(std::uint32_t colour) {
  return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
          static_cast<std::uint8_t>(colour)};
}

// Headless mutter with two monitors of the same shape as the output (so no bars), the portal,
// and a window of one colour on each.
class PortalTool : public ::testing::Test {
 protected:
  static constexpr std::uint32_t colours[] = {0x1ec864, 0xc83c1e};

  void SetUp() override {
    if (!MutterServer::installed() || !MutterServer::portalsInstalled()) {
      GTEST_SKIP() << "mutter or the desktop portal is not installed";
    }
    std::string failure;
    mutter_ = MutterServer::start({.monitors = {"1280x960", "640x480"}, .portals = true}, &failure);
    ASSERT_TRUE(mutter_) << failure;
    for (int i = 0; i < 2; ++i) {
      auto client =
          PaintingClient::start(mutter_->socketPath(), "Meta-" + std::to_string(i), &failure);
      ASSERT_TRUE(client) << failure;
      ASSERT_TRUE(client->paint(colours[i], std::nullopt, &failure)) << failure;
      clients_.push_back(std::move(client));
    }
    state_ = mutter_->runtimeDirectory() + "/tool-state";
  }

  // The session as the desktop sets it up, with DISPLAY for XWayland too, which must not win;
  // the tool's state folder of the test's own.
  ChildOptions inSession() const {
    return {.environment = {
                "WAYLAND_DISPLAY=" + mutter_->socketPath(), "DISPLAY=:97",
                "XDG_SESSION_TYPE=wayland", "DBUS_SESSION_BUS_ADDRESS=" + mutter_->busAddress(),
                "XDG_RUNTIME_DIR=" + mutter_->runtimeDirectory(), "XDG_STATE_HOME=" + state_}};
  }
  std::string tokenFile(std::uint32_t displayID) const {
    return state_ + "/talvenor-screen-capture/screencast-" + std::to_string(displayID) + ".token";
  }
  // Keeps `token` where the tool looks for the display's grant.
  void keepToken(std::uint32_t displayID, const std::string& token) const {
    fs::create_directories(fs::path(tokenFile(displayID)).parent_path());
    std::ofstream(tokenFile(displayID)) << token << "\n";
  }
  // The token the tool keeps for the display, if any.
  std::optional<std::string> keptToken(std::uint32_t displayID) const {
    std::ifstream file(tokenFile(displayID));
    std::string line;
    if (!std::getline(file, line)) return std::nullopt;
    return line;
  }
  // Grants the monitor in the portal and keeps the token for the tool.
  void grant(const std::string& connector) const {
    std::string failure;
    const auto token = grantMonitor(*mutter_, connector, &failure);
    ASSERT_TRUE(token) << failure;
    keepToken(idOf(connector), *token);
  }
  // Frames that come to show monitor `monitor`'s colour, then the quiet ending once the pipe is
  // closed. Not always the first: right after the dialog's backend died, mutter once sent a
  // picture of the monitor without its window.
  static void expectStreamThenQuietEnd(ChildProcess& tool, int monitor) {
    std::string frame = tool.readStdout(frameBytes, 20s);
    ASSERT_EQ(frame.size(), frameBytes) << tool.readStderrToEnd(1s);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (!packedFrameIs(frame, width, height, rgbOf(colours[monitor])) &&
           std::chrono::steady_clock::now() < limit) {
      frame = tool.readStdout(frameBytes, 10s);
      ASSERT_EQ(frame.size(), frameBytes) << tool.readStderrToEnd(1s);
    }
    EXPECT_TRUE(packedFrameIs(frame, width, height, rgbOf(colours[monitor])));
    tool.closeStdout();
    const auto ended = tool.wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 0);
    EXPECT_EQ(tool.readStderrToEnd(1s), "");
  }

  std::unique_ptr<MutterServer> mutter_;
  std::vector<std::unique_ptr<PaintingClient>> clients_;
  std::string state_;
};

TEST_F(PortalTool, ListerPrintsEveryMonitor) {
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(idOf("Meta-0")) + " 1280x960+0+0 Meta-0\n" +
                         std::to_string(idOf("Meta-1")) + " 640x480+1280+0 Meta-1\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(PortalTool, EachMonitorByItsIdInItsColoursAndTheGrantIsKept) {
  for (int i = 0; i < 2; ++i) {
    const std::string connector = "Meta-" + std::to_string(i);
    SCOPED_TRACE(connector);
    ASSERT_NO_FATAL_FAILURE(grant(connector));
    // Twice: the second start uses the grant the first one kept, again with no dialog.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "granted by the test" : "kept by the tool");
      ChildProcess tool(TALVENOR_TOOL, arguments(idOf(connector)), inSession());
      const std::string frames = tool.readStdout(2 * frameBytes, 20s);
      ASSERT_EQ(frames.size(), 2 * frameBytes) << tool.readStderrToEnd(1s);
      EXPECT_TRUE(packedFrameIs(std::string_view(frames).substr(frameBytes), width, height,
                                rgbOf(colours[i])));
      tool.closeStdout();
      const auto ended = tool.wait(10s);
      ASSERT_TRUE(ended);
      EXPECT_TRUE(ended->exited);
      EXPECT_EQ(ended->exitCode, 0);
      EXPECT_EQ(tool.readStderrToEnd(1s), "");
      struct stat status {};
      ASSERT_EQ(::stat(tokenFile(idOf(connector)).c_str(), &status), 0);
      EXPECT_EQ(status.st_mode & 0777, 0600u);
    }
  }
}

TEST_F(PortalTool, UnknownDisplayIsNoLongerAvailable) {
  const RunResult run = runToEnd(TALVENOR_TOOL, arguments(idOf("Meta-7")), 10s, inSession());
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->exitCode, 1);
  EXPECT_EQ(run.err, "The selected monitor is no longer available.\n");
  EXPECT_EQ(run.out, "");
}

// Without a grant, with one the portal no longer knows, or with one that gives another monitor,
// the portal asks; a refusal there ends the start with the permission report, and a grant that
// gave the wrong monitor is not kept.
TEST_F(PortalTool, RefusedDialogEndsWithThePermissionReport) {
  enum class Kept { nothing, stale, otherMonitor };
  const struct {
    const char* description;
    Kept kept;
  } cases[] = {
      {"no grant kept", Kept::nothing},
      {"a stale grant", Kept::stale},
      {"a grant of another monitor", Kept::otherMonitor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    const std::uint32_t id = idOf("Meta-1");
    fs::remove(tokenFile(id));
    std::string failure;
    if (c.kept == Kept::stale) keepToken(id, staleToken);
    if (c.kept == Kept::otherMonitor) {
      const auto token = grantMonitor(*mutter_, "Meta-0", &failure);
      ASSERT_TRUE(token) << failure;
      keepToken(id, *token);
    }
    ChildProcess tool(TALVENOR_TOOL, arguments(id), inSession());
    if (c.kept == Kept::otherMonitor) {
      // The other monitor's grant is restored without a dialog; the tool drops it and asks
      // anew. Only that second request has a chooser to refuse.
      const auto limit = std::chrono::steady_clock::now() + 10s;
      while (fs::exists(tokenFile(id)) && std::chrono::steady_clock::now() < limit) {
        std::this_thread::sleep_for(10ms);
      }
      ASSERT_FALSE(fs::exists(tokenFile(id))) << "the other monitor's grant was kept";
    }
    ASSERT_TRUE(refuseDialog(*mutter_, 15s, &failure)) << failure;
    const auto ended = tool.wait(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 1);
    const std::string err = tool.readStderrToEnd(1s);
    EXPECT_EQ(err, std::string(permissionPrefix) +
                       "The screen cast was cancelled in the desktop portal's dialog.\n");
    EXPECT_EQ(tool.readStdoutToEnd(1s), "");
  }
}

// A kept token the portal does not honour (not of its form, cut short, or one it no longer knows)
// is dropped and the dialog asks once, as at a first start: shared there, the new grant is kept
// and serves the next start without a dialog; refused, the start ends with the permission report
// and nothing stays kept.
TEST_F(PortalTool, AKeptTokenThePortalDoesNotHonourIsDroppedAndTheDialogAsksOnce) {
  enum class Answer { share, refuse };
  std::string failure;
  const auto real = grantMonitor(*mutter_, "Meta-0", &failure);
  ASSERT_TRUE(real) << failure;
  const struct {
    const char* description;
    std::string kept;
    Answer answer;
  } cases[] = {
      {"not a token, shared", "not-a-token", Answer::share},
      {"a token cut short, shared", real->substr(0, 20), Answer::share},
      {"a token the portal no longer knows, shared", staleToken, Answer::share},
      {"not a token, refused", "not-a-token", Answer::refuse},
      {"a token the portal no longer knows, refused", staleToken, Answer::refuse},
  };
  // The chooser's first monitor, the one grantDialog shares.
  const std::uint32_t id = idOf("Meta-0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    keepToken(id, c.kept);
    ChildProcess tool(TALVENOR_TOOL, arguments(id), inSession());
    if (c.answer == Answer::refuse) {
      ASSERT_TRUE(refuseDialog(*mutter_, 15s, &failure)) << failure;
      const auto ended = tool.wait(10s);
      ASSERT_TRUE(ended);
      EXPECT_TRUE(ended->exited);
      EXPECT_EQ(ended->exitCode, 1);
      EXPECT_EQ(tool.readStderrToEnd(1s),
                std::string(permissionPrefix) +
                    "The screen cast was cancelled in the desktop portal's dialog.\n");
      EXPECT_EQ(tool.readStdoutToEnd(1s), "");
      EXPECT_FALSE(fs::exists(tokenFile(id))) << "a token worth nothing was kept";
      continue;
    }
    // A second dialog would find nobody to answer it: the stream would not come.
    ASSERT_TRUE(grantDialog(*mutter_, 15s, &failure)) << failure;
    ASSERT_NO_FATAL_FAILURE(expectStreamThenQuietEnd(tool, 0));
    const auto kept = keptToken(id);
    ASSERT_TRUE(kept) << "the new grant was not kept";
    EXPECT_TRUE(std::regex_match(*kept, portalTokenForm)) << *kept;
    EXPECT_NE(*kept, c.kept);
    // The next start restores the kept grant: no dialog (nobody answers one here), same token.
    ChildProcess next(TALVENOR_TOOL, arguments(id), inSession());
    ASSERT_NO_FATAL_FAILURE(expectStreamThenQuietEnd(next, 0));
    EXPECT_EQ(keptToken(id), kept);
  }
}

// xdg-desktop-portal-gnome 43 dies when a tool goes away under its dialog, and the portal's first
// CreateSession after that reaches the dying backend, or the one the bus starts again before it
// serves screen casts: the next start streams all the same, started at once (a parent that tries
// again) or later. A few rounds each, since the portal's refusal depends on how soon the new
// backend serves.
TEST_F(PortalTool, AStartAfterAToolDiedUnderTheDialogStreams) {
  const std::uint32_t id = idOf("Meta-1");
  const struct {
    const char* description;
    bool afterBackendExit;
  } cases[] = {
      {"started at once", false},
      {"started once the backend has gone", true},
  };
  for (const auto& c : cases) {
    for (int round = 1; round <= 4; ++round) {
      SCOPED_TRACE(std::string(c.description) + ", round " + std::to_string(round));
      fs::remove(tokenFile(id));
      std::string failure;
      const auto token = grantMonitor(*mutter_, "Meta-1", &failure);
      ASSERT_TRUE(token) << failure;
      std::optional<std::string> backend;
      {
        ChildProcess dying(TALVENOR_TOOL, arguments(id), inSession());
        ASSERT_TRUE(waitForDialog(*mutter_, 15s, &failure)) << failure;
        backend = gnomePortalOwner(*mutter_, &failure);
        ASSERT_TRUE(backend) << failure;
        ASSERT_EQ(::kill(dying.pid(), SIGKILL), 0);
        ASSERT_TRUE(dying.wait(10s));
      }
      // Should it outlive the dialog, the start must stream all the same.
      if (c.afterBackendExit) (void)waitForGnomePortalExit(*mutter_, *backend, 5s, &failure);
      keepToken(id, *token);
      ChildProcess tool(TALVENOR_TOOL, arguments(id), inSession());
      ASSERT_NO_FATAL_FAILURE(expectStreamThenQuietEnd(tool, 1));
    }
  }
}

// Parents that start the tool on one monitor at once, with the one grant kept: each start takes
// the grant in turn (the portal spends a token while a session uses it), so every one streams.
class PortalToolStartsTogether : public PortalTool, public ::testing::WithParamInterface<int> {};

TEST_P(PortalToolStartsTogether, OnOneMonitorWithOneGrantAllStream) {
  const int count = GetParam();
  ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
  std::vector<std::unique_ptr<ChildProcess>> tools;
  for (int i = 0; i < count; ++i) {
    tools.push_back(
        std::make_unique<ChildProcess>(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession()));
  }
  // Generous: the starts take turns of a few portal round trips each.
  const auto deadline = std::chrono::steady_clock::now() + 40s;
  int streaming = 0;
  std::string others;
  for (const auto& tool : tools) {
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), 1s);
    if (tool->readStdout(frameBytes, left).size() == frameBytes) {
      ++streaming;
    } else {
      tool->closeStdout();
      const auto ended = tool->wait(1s);
      others += ended ? "ended: " + tool->readStderrToEnd(1s) : std::string("waits; ");
    }
  }
  EXPECT_EQ(streaming, count) << others;
  for (const auto& tool : tools) {
    tool->closeStdout();
    const auto ended = tool->wait(10s);
    EXPECT_TRUE(ended && ended->exited && ended->exitCode == 0);
  }
}

INSTANTIATE_TEST_SUITE_P(TwoAndEight, PortalToolStartsTogether, ::testing::Values(2, 8));

TEST_F(PortalTool, CompositorGoingAwayStopsTheCaptureWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
  ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession());
  ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
  clients_.clear();
  ::kill(-mutter_->processGroup(), SIGKILL);
  const auto ended = tool.waitReadingStdout(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->exitCode, 1);
  const std::string err = tool.readStderrToEnd(1s);
  EXPECT_TRUE(contract::isStopLine(err)) << "exactly one stop line: " << err;
  EXPECT_NE(err.find("\"Meta-0\""), std::string::npos) << err;
}

TEST_F(PortalTool, ParentGoingAwayEndsTheToolQuietly) {
  ASSERT_NO_FATAL_FAILURE(grant("Meta-1"));
  std::string failure;
  const auto ended =
      runAndKillParent(TALVENOR_TOOL, arguments(idOf("Meta-1")), inSession(), 1s, 10s, &failure);
  ASSERT_TRUE(ended) << failure;
  EXPECT_TRUE(WIFEXITED(ended->status));
  EXPECT_EQ(WEXITSTATUS(ended->status), 0);
}

// Nothing to reach: the display query fails and says what it tried.
TEST(PortalToolWithoutCompositor, NoCompositorIsReportedWithThePermissionPrefix) {
  const RunResult run = runToEnd(
      TALVENOR_TOOL, arguments(idOf("Meta-0")), 10s,
      {.environment = {"WAYLAND_DISPLAY=/nonexistent/wayland-9", "XDG_SESSION_TYPE=wayland"}});
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->exitCode, 1);
  EXPECT_EQ(run.err.rfind(permissionPrefix, 0), 0u) << run.err;
  EXPECT_NE(run.err.find("/nonexistent/wayland-9"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << run.err;
}

}  // namespace
}  // namespace talvenor::testing
