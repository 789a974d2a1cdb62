// The portal's start as users' desktops can make it go: a session bus that never answers, the
// portal killed at points of the start, the portal gone mid-stream, and a parent that gives up
// while the source chooser is on the screen. The tool runs as a child on headless mutter.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "backends/wayland/output_list.h"
#include "bus_connection.h"
#include "capture_harness.h"
#include "mutter_server.h"
#include "painting_client.h"
#include "portal_grant.h"
#include "support/child_process.h"
#include "support/tool_contract.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int width = 320;
constexpr int height = 240;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);
constexpr char portalName[] = "org.freedesktop.portal.Desktop";
// Long enough for any bounded start to have ended; a tool still silent then waits for good.
constexpr auto patience = 20s;

std::uint32_t idOf(const std::string& connector) {
  return platform::wayland::displayIdForName(connector);
}

std::vector<std::string> arguments(std::uint32_t displayID) {
  return {std::to_string(displayID), "30", std::to_string(width), std::to_string(height)};
}

bool isOneLine(const std::string& err) { return !err.empty() && err.find('\n') == err.size() - 1; }

// A session bus that accepts connections and never says a word: a listening socket whose
// connections are taken and held.
class SilentBus {
 public:
  explicit SilentBus(const std::string& path) : path_(path) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    if (listener_ < 0 ||
        ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0) {
      return;
    }
    ready_ = true;
    accepting_ = std::thread([this] {
      for (;;) {
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) return;  // shut down
        held_.push_back(connection);
        accepted_.store(true);
      }
    });
  }
  ~SilentBus() {
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (accepting_.joinable()) accepting_.join();
    for (const int connection : held_) ::close(connection);
    if (listener_ >= 0) ::close(listener_);
    ::unlink(path_.c_str());
  }
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  bool ready() const { return ready_; }
  // Waits until a client has connected.
  bool awaitClient(std::chrono::milliseconds timeout) const {
    for (const auto limit = Clock::now() + timeout; Clock::now() < limit;) {
      if (accepted_.load()) return true;
      std::this_thread::sleep_for(5ms);
    }
    return accepted_.load();
  }
  std::string address() const { return "unix:path=" + path_; }

 private:
  std::string path_;
  int listener_ = -1;
  bool ready_ = false;
  std::atomic<bool> accepted_{false};
  std::thread accepting_;
  std::vector<int> held_;  // only the accepting thread touches it until it is joined
};

// Headless mutter with one monitor, with or without the portal; the tool's state folder of the
// test's own.
class PortalStart : public ::testing::Test {
 protected:
  void startMutter(bool portals) {
    if (!MutterServer::installed() || (portals && !MutterServer::portalsInstalled())) {
      GTEST_SKIP() << "mutter or the desktop portal is not installed";
    }
    std::string failure;
    mutter_ = MutterServer::start({.monitors = {"640x480"}, .portals = portals}, &failure);
    ASSERT_TRUE(mutter_) << failure;
    state_ = mutter_->runtimeDirectory() + "/tool-state";
  }

  ChildOptions inSession(const std::string& busAddress) const {
    return {.environment = {"WAYLAND_DISPLAY=" + mutter_->socketPath(), "XDG_SESSION_TYPE=wayland",
                            "DBUS_SESSION_BUS_ADDRESS=" + busAddress,
                            "XDG_RUNTIME_DIR=" + mutter_->runtimeDirectory(),
                            "XDG_STATE_HOME=" + state_}};
  }
  ChildOptions inSession() const { return inSession(mutter_->busAddress()); }

  // A fresh grant of Meta-0, kept where the tool looks for it.
  void grant() const {
    std::string failure;
    const auto token = grantMonitor(*mutter_, "Meta-0", &failure);
    ASSERT_TRUE(token) << failure;
    const fs::path file =
        state_ + "/talvenor-screen-capture/screencast-" + std::to_string(idOf("Meta-0")) + ".token";
    fs::create_directories(file.parent_path());
    std::ofstream(file) << *token << "\n";
  }

  // Meta-0 in one colour, granted, and the tool capturing it past its first frame.
  void startStreaming() {
    ASSERT_NO_FATAL_FAILURE(startMutter(true));
    std::string failure;
    client_ = PaintingClient::start(mutter_->socketPath(), "Meta-0", &failure);
    ASSERT_TRUE(client_) << failure;
    ASSERT_TRUE(client_->paint(0x1ec864, std::nullopt, &failure)) << failure;
    ASSERT_NO_FATAL_FAILURE(grant());
    tool_ = std::make_unique<ChildProcess>(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession());
    ASSERT_EQ(tool_->readStdout(frameBytes, 20s).size(), frameBytes) << tool_->readStderrToEnd(1s);
  }

  // The process that owns the portal's name, started by the bus if it is not running; with
  // `name`, the process that owns that name instead (one the portal has started already).
  std::optional<pid_t> portalProcess(std::string* failure, const char* name = portalName) const {
    auto bus = BusConnection::open(mutter_->busAddress(), failure);
    if (!bus) return std::nullopt;
    // Any call to the portal has the bus start it when it is not running. One the bus started
    // for an earlier run may still be going down (its backend went with a killed session), so
    // the call is made again until a portal that stays answers it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      BusMessage get = bus->newCall(portalName, "/org/freedesktop/portal/desktop",
                                    "org.freedesktop.DBus.Properties", "Get", failure);
      if (!get || sd_bus_message_append(get.get(), "ss", "org.freedesktop.portal.ScreenCast",
                                        "version") < 0) {
        return std::nullopt;
      }
      if (bus->call(get.get(), failure)) break;
      if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    BusMessage ask = bus->newCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                  "org.freedesktop.DBus", "GetConnectionUnixProcessID", failure);
    BusMessage reply;
    if (!ask || sd_bus_message_append(ask.get(), "s", name) < 0 ||
        !(reply = bus->call(ask.get(), failure))) {
      return std::nullopt;
    }
    std::uint32_t pid = 0;
    if (sd_bus_message_read(reply.get(), "u", &pid) < 0) {
      *failure = "cannot read the portal's process id";
      return std::nullopt;
    }
    return static_cast<pid_t>(pid);
  }

  std::unique_ptr<MutterServer> mutter_;
  std::string state_;
  std::unique_ptr<PaintingClient> client_;  // from startStreaming
  std::unique_ptr<ChildProcess> tool_;      // the capture startStreaming began; goes first
};

// A bus that never answers: the start ends with one line naming it, or quietly when the reader
// closes the pipe meanwhile.
TEST_F(PortalStart, SilentSessionBusEndsTheStartWithOneLineOrQuietlyOnAClosedPipe) {
  ASSERT_NO_FATAL_FAILURE(startMutter(false));
  const SilentBus bus(mutter_->runtimeDirectory() + "/silent-bus");
  ASSERT_TRUE(bus.ready());
  {
    SCOPED_TRACE("left to time out");
    ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession(bus.address()));
    const std::string out = tool.readStdoutToEnd(patience);
    const auto ended = tool.wait(1s);
    ASSERT_TRUE(ended) << "no ending with a silent bus";
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 1);
    EXPECT_EQ(tool.readStderrToEnd(1s),
              contract::permissionDenied("The session bus at \"" + bus.address() +
                                         "\" did not answer within 5 seconds."));
    EXPECT_EQ(out, "");
  }
  {
    SCOPED_TRACE("the pipe closed by the reader while the tool waits for the bus");
    const SilentBus another(mutter_->runtimeDirectory() + "/another-silent-bus");
    ASSERT_TRUE(another.ready());
    ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession(another.address()));
    ASSERT_TRUE(another.awaitClient(10s));
    tool.closeStdout();
    const auto ended = tool.wait(patience);
    ASSERT_TRUE(ended) << "no ending with a silent bus and a closed pipe";
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 0);
    EXPECT_EQ(tool.readStderrToEnd(1s), "");
  }
}

// The portal killed at a point of the start (a time after the tool's spawn): every run streams
// (the portal was gone before the tool asked, and the bus started it again, or it had done its
// part), ends with one permission line, or waits for the user in the dialog; none waits for good.
class PortalKilledDuringTheStart : public PortalStart, public ::testing::WithParamInterface<int> {};

TEST_P(PortalKilledDuringTheStart, EndsWithAStreamOrOneLine) {
  ASSERT_NO_FATAL_FAILURE(startMutter(true));
  const auto delay = std::chrono::milliseconds(GetParam());
  constexpr int runs = 8;
  int streamed = 0;
  int oneLine = 0;
  int asked = 0;
  int waiting = 0;
  for (int run = 0; run < runs; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    // Each run with a portal up and a grant of its own: a start cut short may have spent one.
    std::string failure;
    const auto portal = portalProcess(&failure);
    ASSERT_TRUE(portal) << failure;
    ASSERT_NO_FATAL_FAILURE(grant());
    ChildProcess tool(TALVENOR_TOOL, arguments(idOf("Meta-0")), inSession());
    std::this_thread::sleep_for(delay);
    ASSERT_EQ(::kill(*portal, SIGKILL), 0);
    const std::string out = tool.readStdout(frameBytes, patience);
    if (out.size() == frameBytes) {
      ++streamed;
      tool.closeStdout();
      const auto ended = tool.wait(10s);
      ASSERT_TRUE(ended);
      EXPECT_EQ(ended->exitCode, 0);
      EXPECT_EQ(tool.readStderrToEnd(1s), "");
      continue;
    }
    const auto ended = tool.wait(1s);
    if (!ended) {
      // A grant the new portal did not honour brings the chooser: a wait for the user, not a
      // fault.
      std::string none;
      if (waitForDialog(*mutter_, 0ms, &none)) {
        ++asked;
      } else {
        ++waiting;
      }
      continue;
    }
    const std::string err = tool.readStderrToEnd(1s);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 1) << err;
    EXPECT_TRUE(err.starts_with(contract::permissionPrefix) && isOneLine(err)) << err;
    EXPECT_EQ(out, "");
    std::cout << "  " << err;
    ++oneLine;
  }
  std::cout << "portal killed " << delay.count() << " ms into the start: " << oneLine << " of "
            << runs << " end with one line, " << streamed << " stream, " << asked
            << " show the dialog, " << waiting << " wait for good\n";
  EXPECT_EQ(waiting, 0);
}

INSTANTIATE_TEST_SUITE_P(Delays, PortalKilledDuringTheStart,
                         ::testing::Values(0, 20, 25, 30, 40, 50, 60, 100),
                         [](const ::testing::TestParamInfo<int>& delay) {
                           return std::to_string(delay.param) + "ms";
                         });

// The stream belongs to the compositor once PipeWire carries it: it goes on without the portal.
TEST_F(PortalStart, StreamGoesOnWhenThePortalGoesAway) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  ChildProcess& tool = *tool_;
  std::string failure;
  const auto portal = portalProcess(&failure);
  ASSERT_TRUE(portal) << failure;
  ASSERT_EQ(::kill(*portal, SIGKILL), 0);
  // A new picture after the portal's end still reaches the pipe.
  ASSERT_TRUE(client_->paint(0xc83c1e, std::nullopt, &failure)) << failure;
  bool changed = false;
  for (const auto limit = Clock::now() + 10s; !changed && Clock::now() < limit;) {
    const std::string frame = tool.readStdout(frameBytes, 10s);
    ASSERT_EQ(frame.size(), frameBytes) << tool.readStderrToEnd(1s);
    changed = packedFrameIs(frame, width, height, {0xc8, 0x3c, 0x1e});
  }
  EXPECT_TRUE(changed) << "no frame of the new picture";
  tool.closeStdout();
  const auto ended = tool.wait(10s);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

// A screen cast that the desktop closes while its monitor stays as it was (the user stopped the
// sharing; here the portal's GNOME backend goes away, which closes it the same way) is not opened
// again by the kept grant: the capture stops with the stop line.
TEST_F(PortalStart, ScreenCastClosedWithItsMonitorUnchangedIsNotOpenedAgain) {
  ASSERT_NO_FATAL_FAILURE(startStreaming());
  ChildProcess& tool = *tool_;
  std::string failure;
  const auto backend = portalProcess(&failure, "org.freedesktop.impl.portal.desktop.gnome");
  ASSERT_TRUE(backend) << failure;
  ASSERT_EQ(::kill(*backend, SIGKILL), 0);
  // Not ending at all would mean the screen cast was opened again.
  EXPECT_TRUE(endedWithOneStopLine(tool, tool.waitReadingStdout(10s), "Meta-0"));
}

// The reader closing the pipe, or the parent dying, while the chooser waits for the user: the
// chooser goes away and the tool ends with status 0 and no line. Each case on a desktop of its
// own, since a chooser left open takes the portal's GNOME backend down with it.
TEST_F(PortalStart, ParentGivingUpUnderTheDialogClosesItAndEndsQuietly) {
  for (const bool parentDies : {false, true}) {
    SCOPED_TRACE(parentDies ? "the parent killed" : "the pipe closed");
    ASSERT_NO_FATAL_FAILURE(startMutter(true));
    const std::vector<std::string> toolArguments = arguments(idOf("Meta-0"));
    std::string failure;
    if (parentDies) {
      const auto ended = runAndKillParent(
          TALVENOR_TOOL, toolArguments, inSession(),
          [&](std::string* why) { return waitForDialog(*mutter_, 15s, why); }, patience, &failure);
      EXPECT_TRUE(ended) << failure;
      if (ended) {
        EXPECT_TRUE(WIFEXITED(ended->status));
        EXPECT_EQ(WEXITSTATUS(ended->status), 0);
      }
    } else {
      ChildProcess tool(TALVENOR_TOOL, toolArguments, inSession());
      ASSERT_TRUE(waitForDialog(*mutter_, 15s, &failure)) << failure;
      tool.closeStdout();
      const auto ended = tool.wait(patience);
      EXPECT_TRUE(ended) << "the tool stayed with the dialog";
      if (ended) {
        EXPECT_TRUE(ended->exited);
        EXPECT_EQ(ended->exitCode, 0);
        EXPECT_EQ(tool.readStderrToEnd(1s), "");
      }
    }
    EXPECT_TRUE(waitForNoDialog(*mutter_, 10s, &failure)) << failure;
  }
}

}  // namespace
}  // namespace talvenor::testing
