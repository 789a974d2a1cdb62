// The tool and the display lister run as children in a GNOME session on headless mutter: the
// capture goes through the desktop portal and PipeWire, with the grant a test prepares in the
// portal's permission store (or the dialog refused). What is the portal service's own is here;
// what every backend shares is tested over the table of backends in
// tests/hardening/every_backend_test.cpp.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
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
#include "capture_harness.h"
#include "display_config.h"
#include "mutter_server.h"
#include "painting_client.h"
#include "portal_grant.h"
#include "support/child_process.h"
#include "support/ending_catalogue.h"
#include "support/lister_output.h"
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

// Of that form, but in no permission store.
constexpr char staleToken[] = "0b4c6f52-0d0e-4c53-9a51-6a8a2f3a1c77";

std::uint32_t idOf(const std::string& connector) {
  return platform::wayland::displayIdForName(connector);
}

std::vector<std::string> arguments(std::uint32_t displayID, int outputWidth = width,
                                   int outputHeight = height) {
  return {std::to_string(displayID), "30", std::to_string(outputWidth),
          std::to_string(outputHeight)};
}

// Shared mappings of at least `bytes` in the process: pictures from the compositor.
std::size_t sharedMappingsOfAtLeast(pid_t pid, std::size_t bytes) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::size_t count = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long start = 0;
    unsigned long end = 0;
    char permissions[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, permissions) != 3) continue;
    if (permissions[3] == 's' && end - start >= bytes) ++count;
  }
  return count;
}

Rgb rgbOf(std::uint32_t colour) {
  return {static_cast<std::uint8_t>(colour >> 16), static_cast<std::uint8_t>(colour >> 8),
          static_cast<std::uint8_t>(colour)};
}

// Whether the tool's frames come to show `colour` within a few seconds: mutter animates a window
// as it maps, and on a loaded machine the first frames can still show that.
::testing::AssertionResult showsSoon(ChildProcess& tool, Rgb colour) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  for (;;) {
    const std::string frame = tool.readStdout(frameBytes, 5s);
    if (frame.size() != frameBytes) {
      return ::testing::AssertionFailure() << "the frames stopped: " << tool.readStderrToEnd(1s);
    }
    ::testing::AssertionResult shown = packedFrameIs(frame, width, height, colour);
    if (shown || std::chrono::steady_clock::now() >= limit) return shown;
  }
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
    mutter_ = MutterServer::start(serverOptions(), &failure);
    ASSERT_TRUE(mutter_) << failure;
    for (std::size_t i = 0; i < serverOptions().monitors.size(); ++i) {
      auto client =
          PaintingClient::start(mutter_->socketPath(), "Meta-" + std::to_string(i), &failure);
      ASSERT_TRUE(client) << failure;
      ASSERT_TRUE(client->paint(colours[i], std::nullopt, &failure)) << failure;
      clients_.push_back(std::move(client));
    }
    state_ = mutter_->runtimeDirectory() + "/tool-state";
  }

  virtual MutterServer::Options serverOptions() const {
    return {.monitors = {"1280x960", "640x480"}, .portals = true};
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

TEST_F(PortalTool, ListerPrintsEveryMonitorAndTheSameAsJson) {
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(run.exit);
  EXPECT_EQ(run.exit->exitCode, 0) << run.err;
  EXPECT_EQ(run.out, std::to_string(idOf("Meta-0")) + " 1280x960+0+0 Meta-0\n" +
                         std::to_string(idOf("Meta-1")) + " 640x480+1280+0 Meta-1\n");
  EXPECT_EQ(run.err, "");

  expectJsonListsTheSame(TALVENOR_LIST_DISPLAYS, run.out, inSession());
}

// By the identifiers the lister prints, in its order (Meta-0, Meta-1).
TEST_F(PortalTool, EachListedMonitorByItsIdInItsColoursAndTheGrantIsKept) {
  const RunResult listed = runToEnd(TALVENOR_LIST_DISPLAYS, {}, 10s, inSession());
  ASSERT_TRUE(listed.exit);
  ASSERT_EQ(listed.exit->exitCode, 0) << listed.err;
  const std::vector<std::uint32_t> identifiers = listedIdentifiers(listed.out);
  ASSERT_EQ(identifiers.size(), 2u) << listed.out;
  for (int i = 0; i < 2; ++i) {
    const std::string connector = "Meta-" + std::to_string(i);
    SCOPED_TRACE(connector);
    ASSERT_NO_FATAL_FAILURE(grant(connector));
    // Twice: the second start uses the grant the first one kept, again with no dialog.
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run == 0 ? "granted by the test" : "kept by the tool");
      ChildProcess tool(TALVENOR_TOOL, arguments(identifiers[i]), inSession());
      ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
      EXPECT_TRUE(showsSoon(tool, rgbOf(colours[i])));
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
    EXPECT_TRUE(hasPortalTokenForm(*kept)) << *kept;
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
  tools.reserve(count);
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

// The whole desktop at once (mutter, PipeWire, the portal): whichever going the tool meets first,
// one stop line names the display. (Each alone has its exact line: the compositor's in the table
// of backends, PipeWire's below.)
TEST_F(PortalTool, TheWholeDesktopKilledAtOnceStopsTheCaptureWithOneLine) {
  ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
  ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession());
  ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
  clients_.clear();
  ::kill(-mutter_->processGroup(), SIGKILL);
  EXPECT_TRUE(endedWithOneStopLine(tool, tool.waitReadingStdout(10s), "Meta-0"));
}

// Each ending of the portal service's own that a user's desktop can bring it to, with the whole
// line the README's catalogue gives for it: PipeWire killed under the stream, or the monitor
// switched off. (The compositor killed and an identifier no monitor has are in the table of
// backends.)
TEST_F(PortalTool, EachEndingReadsAsTheCatalogueSays) {
  const std::uint32_t id = idOf("Meta-0");
  const auto killed = [](const char* command) {
    return [command](MutterServer& mutter, std::string* failure) {
      const std::vector<pid_t> found = processesNamed(mutter.processGroup(), command);
      if (found.empty()) *failure = std::string("no ") + command + " in the session";
      for (const pid_t pid : found) ::kill(pid, SIGKILL);
      return !found.empty();
    };
  };
  // Mutter's layout set to Meta-1 alone, as the display settings do: Meta-0 is switched off.
  const auto switchedOff = [](MutterServer& mutter, std::string* failure) {
    const auto gdbus = findProgram("gdbus");
    if (!gdbus) {
      *failure = "gdbus is not installed";
      return false;
    }
    const ChildOptions bus{.environment = {"DBUS_SESSION_BUS_ADDRESS=" + mutter.busAddress()}};
    const auto call = [&](const std::vector<std::string>& method) {
      std::vector<std::string> words{"call",          "--session",
                                     "--dest",        "org.gnome.Mutter.DisplayConfig",
                                     "--object-path", "/org/gnome/Mutter/DisplayConfig",
                                     "--method"};
      words.insert(words.end(), method.begin(), method.end());
      return runToEnd(*gdbus, words, 10s, bus);
    };
    // The answer begins "(uint32 <serial>, ": the configuration to change.
    const RunResult state = call({"org.gnome.Mutter.DisplayConfig.GetCurrentState"});
    const std::string prefix = "(uint32 ";
    if (!state.exit || state.exit->exitCode != 0 || !state.out.starts_with(prefix)) {
      *failure = "GetCurrentState: " + state.out + state.err;
      return false;
    }
    const std::string serial = state.out.substr(prefix.size(), state.out.find(',') - prefix.size());
    const RunResult applied =
        call({"org.gnome.Mutter.DisplayConfig.ApplyMonitorsConfig", serial, "1",
              "[(0, 0, 1.0, 0, true, [('Meta-1', '640x480@60.000', @a{sv} {})])]", "@a{sv} {}"});
    *failure = "ApplyMonitorsConfig: " + applied.out + applied.err;
    return applied.exit && applied.exit->exitCode == 0;
  };
  struct Case {
    const char* description;
    // Mid-stream, what happens to the desktop.
    std::function<bool(MutterServer&, std::string*)> provoke;
    std::string expected;
  };
  const Case cases[] = {
      {"PipeWire killed mid-stream", killed("pipewire"),
       contract::streamStopped(catalogue::stoppedBy(catalogue::pipeWireLost, "Meta-0", id))},
      {"the monitor switched off in mutter's layout", switchedOff,
       contract::streamStopped(catalogue::displayGone("Meta-0", id))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    if (!mutter_) SetUp();  // the case before ended this desktop
    ASSERT_TRUE(mutter_);
    ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
    ChildProcess tool(TALVENOR_TOOL, arguments(id), inSession());
    ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
    std::string failure;
    ASSERT_TRUE(c.provoke(*mutter_, &failure)) << failure;
    const auto ended = tool.waitReadingStdout(10s);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 1);
    EXPECT_EQ(tool.readStderrToEnd(1s), c.expected);
    clients_.clear();
    mutter_.reset();
  }
}

// Whether the top-left quarter of `frame`, packed as the tool writes it, holds `colour`, each
// sample within 1. mutter 43 draws a monitor at a fractional scale into the top left of its
// stream's picture only (the picture is the monitor's size at the next whole scale), the rest
// black.
bool topLeftIs(std::string_view frame, int frameWidth, int frameHeight, Rgb colour) {
  if (frame.size() != std::size_t(frameWidth) * frameHeight * 3 / 2) return false;
  const Ycbcr expected = bt709VideoRange(colour);
  const auto near = [](char sample, int value) {
    return std::abs(static_cast<unsigned char>(sample) - value) <= 1;
  };
  const std::string_view chroma = frame.substr(std::size_t(frameWidth) * frameHeight);
  for (int y = 0; y < frameHeight / 2; ++y) {
    for (int x = 0; x < frameWidth / 2; ++x) {
      if (!near(frame[std::size_t(y) * frameWidth + x], expected.y)) return false;
      const std::size_t pair = std::size_t(y / 2) * frameWidth + std::size_t(x / 2) * 2;
      if (!near(chroma[pair], expected.cb) || !near(chroma[pair + 1], expected.cr)) return false;
    }
  }
  return true;
}

// mutter with fractional scaling on and Meta-0 at 1920x1080: mutter ends a monitor's screen cast
// whenever it gives the monitor a new scale, and the portal its session. The output is 16:9 as
// well, so no bars. One monitor and one window: mutter 43 rearranges windows between monitors
// when their layout changes.
class PortalToolReconfigured : public PortalTool {
 protected:
  static constexpr int wideHeight = 180;
  static constexpr std::size_t wideFrameBytes = std::size_t{width} * wideHeight * 3 / 2;

  MutterServer::Options serverOptions() const override {
    return {.monitors = {"1920x1080"}, .portals = true, .fractionalScaling = true};
  }
  bool scaleMeta0(double scale, std::string* failure) const {
    return applyMonitorsConfig(*mutter_, {{"Meta-0", 0, 0, scale, true}}, failure);
  }
  // Reads the tool's frames until one passes `shows`, counting the others in `before` if given;
  // false when none has within 20 s or the frames stop (with the tool's line in `failure`).
  static bool readUntil(ChildProcess& tool, const std::function<bool(std::string_view)>& shows,
                        std::size_t* before, std::string* failure) {
    const auto limit = Clock::now() + 20s;
    while (Clock::now() < limit) {
      const std::string frame = tool.readStdout(wideFrameBytes, 5s);
      if (frame.size() != wideFrameBytes) {
        *failure = "the frames stopped: " + tool.readStderrToEnd(1s);
        return false;
      }
      if (shows(frame)) return true;
      if (before) ++*before;
    }
    *failure = "not within 20 s";
    return false;
  }
};

// Each new scale ends the stream, not the capture: the tool opens the screen cast again with the
// grant it keeps (no dialog) and goes on with no line, frames of the size asked for coming all the
// while, until the monitor's new picture. The grant it keeps then starts a new capture at once.
TEST_F(PortalToolReconfigured, NewScaleKeepsTheCaptureGoingWithTheMonitorsPicture) {
  const std::uint32_t id = idOf("Meta-0");
  ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
  ChildProcess tool(TALVENOR_TOOL, arguments(id, width, wideHeight), inSession());
  ASSERT_EQ(tool.readStdout(wideFrameBytes, 20s).size(), wideFrameBytes)
      << tool.readStderrToEnd(1s);
  const struct {
    double scale;
    std::uint32_t paintedAfter;  // what the window shows once the scale is set
  } cases[] = {{1.5, 0x2850c8}, {1.25, 0xc8b428}, {2.0, 0x8c28b4}};  // whole last
  for (const auto& c : cases) {
    SCOPED_TRACE("scale " + std::to_string(c.scale));
    std::string failure;
    const auto applied = Clock::now();
    ASSERT_TRUE(scaleMeta0(c.scale, &failure)) << failure;
    // Twice: the window's new size comes with the first paint's answer.
    for (int paint = 0; paint < 2; ++paint) {
      ASSERT_TRUE(clients_[0]->paint(c.paintedAfter, std::nullopt, &failure)) << failure;
    }
    std::size_t before = 0;
    ASSERT_TRUE(readUntil(
        tool,
        [&](std::string_view frame) {
          return topLeftIs(frame, width, wideHeight, rgbOf(c.paintedAfter));
        },
        &before, &failure))
        << "the new picture: " << failure;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - applied).count();
    std::printf(
        "scale %.2f: the new picture %lld ms after ApplyMonitorsConfig, %zu frames "
        "before it\n",
        c.scale, static_cast<long long>(ms), before);
    RecordProperty("newPictureMsAtScale" + std::to_string(static_cast<int>(c.scale * 100)),
                   static_cast<int>(ms));
    EXPECT_FALSE(tool.wait(0s)) << "the tool ended";
  }
  // At a whole scale the stream's picture is the monitor's alone, and the frame all of it.
  const auto whole = [&](std::string_view frame) {
    return bool(packedFrameIs(frame, width, wideHeight, rgbOf(cases[2].paintedAfter)));
  };
  std::string failure;
  EXPECT_TRUE(readUntil(tool, whole, nullptr, &failure)) << failure;
  tool.closeStdout();
  const auto ended = tool.waitReadingStdout(10s);
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->exited);
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "") << "no line while the scale changed";

  ChildProcess again(TALVENOR_TOOL, arguments(id, width, wideHeight), inSession());
  EXPECT_TRUE(readUntil(again, whole, nullptr, &failure)) << "a new start: " << failure;
}

// Meta-1 beside Meta-0.
class PortalToolReconfiguredPair : public PortalToolReconfigured {
 protected:
  MutterServer::Options serverOptions() const override {
    return {.monitors = {"1920x1080", "1280x720"}, .portals = true, .fractionalScaling = true};
  }
};

// A monitor taken out of the layout is gone, whatever its stream does: the capture ends at once
// with the stop line that says so.
TEST_F(PortalToolReconfiguredPair, MonitorTakenOutOfTheLayoutEndsTheCapture) {
  ASSERT_NO_FATAL_FAILURE(grant("Meta-1"));
  ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-1"), width, wideHeight), inSession());
  ASSERT_EQ(tool.readStdout(wideFrameBytes, 20s).size(), wideFrameBytes)
      << tool.readStderrToEnd(1s);
  std::string failure;
  const auto applied = Clock::now();
  ASSERT_TRUE(applyMonitorsConfig(*mutter_, {{"Meta-0", 0, 0, 1.0, true}}, &failure)) << failure;
  const auto ended = tool.waitReadingStdout(10s);
  ASSERT_TRUE(ended) << "the capture went on";
  std::printf(
      "Meta-1 out of the layout: the tool ended %lld ms after ApplyMonitorsConfig\n",
      static_cast<long long>(
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - applied).count()));
  std::string err;
  EXPECT_TRUE(endedWithOneStopLine(tool, ended, "Meta-1", &err));
  EXPECT_NE(err.find("disconnected"), std::string::npos) << err;
}

// When the kept grant no longer holds, opening the screen cast again would take the portal's
// dialog: the tool never waits for a person then, nor takes a refusal as anything else, and ends
// with the stop line.
TEST_F(PortalToolReconfigured, ReopenThatNeedsTheDialogEndsWithTheStopLine) {
  enum class Dialog { refused, unanswered };
  const struct {
    const char* description;
    Dialog dialog;
    double scale;
  } cases[] = {
      {"the dialog refused", Dialog::refused, 1.5},
      // Last: xdg-desktop-portal-gnome 43 dies when a session closes under its dialog.
      {"nobody there to answer", Dialog::unanswered, 2.0},
  };
  const std::uint32_t id = idOf("Meta-0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
    ChildProcess tool(TALVENOR_TOOL, arguments(id, width, wideHeight), inSession());
    ASSERT_EQ(tool.readStdout(wideFrameBytes, 20s).size(), wideFrameBytes)
        << tool.readStderrToEnd(1s);
    // A grant the portal does not know: only its dialog can give the monitor.
    keepToken(id, "0b4c6f52-0d0e-4c53-9a51-6a8a2f3a1c77");
    std::string failure;
    ASSERT_TRUE(scaleMeta0(c.scale, &failure)) << failure;
    if (c.dialog == Dialog::refused) {
      ASSERT_TRUE(refuseDialog(*mutter_, 15s, &failure)) << failure;
    } else {
      ASSERT_TRUE(waitForDialog(*mutter_, 15s, &failure)) << failure;
    }
    EXPECT_TRUE(endedWithOneStopLine(tool, tool.waitReadingStdout(20s), "Meta-0"));
  }
}

// The compositor's pictures are mapped only while one is read: mapping every buffer it shares
// for the stream's whole life keeps all of them resident in the tool.
TEST_F(PortalTool, OnlyThePictureBeingReadIsMapped) {
  ASSERT_NO_FATAL_FAILURE(grant("Meta-0"));
  ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession());
  ASSERT_EQ(tool.readStdout(frameBytes, 20s).size(), frameBytes) << tool.readStderrToEnd(1s);
  constexpr std::size_t pictureBytes = std::size_t{1280} * 960 * 4;
  std::size_t most = 0;
  std::string failure;
  for (int round = 0; round < 30; ++round) {
    // Another colour each round, so that the compositor fills its buffers in turn.
    ASSERT_TRUE(clients_[0]->paint(colours[round % 2], std::nullopt, &failure)) << failure;
    ASSERT_EQ(tool.readStdout(2 * frameBytes, 10s).size(), 2 * frameBytes);
    most = std::max(most, sharedMappingsOfAtLeast(tool.pid(), pictureBytes));
  }
  EXPECT_LE(most, 1u);
  tool.closeStdout();
  EXPECT_TRUE(tool.wait(10s));
}

}  // namespace
}  // namespace talvenor::testing
