// The display servers of the end-to-end tests, each started afresh for a test and ended with it.

#include <signal.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "backends/x11/display_list.h"
#include "display_backend.h"
#include "support/child_process.h"
#include "support/ending_catalogue.h"
#include "support/tool_contract.h"
#include "x11_descriptions.h"
#include "x_client.h"
#include "xvfb_server.h"
#if TALVENOR_E2E_WAYLAND
#include "backends/wayland/output_list.h"
#include "compositor_process.h"
#include "mutter_server.h"
#include "painting_client.h"
#include "portal_grant.h"
#include "sway_server.h"
#endif

namespace talvenor::hardening {

using testing::Rgb;

std::string DisplayBackend::tool() const { return TALVENOR_TOOL; }

std::vector<std::string> DisplayBackend::arguments(int fps, int width, int height) const {
  return {std::to_string(displayID()), std::to_string(fps), std::to_string(width),
          std::to_string(height)};
}

bool DisplayBackend::isWholeFrame(std::string_view frame, int width, int height) const {
  return testing::packedFrameIs(frame, width, height, painted_);
}

namespace {

// The tool ends by exit() with its threads still running, by design. A ThreadSanitizer build
// would report the capture thread as leaked and libXau's exit handler (see the file), and would
// wait a second at exit on its own.
const std::string quietSanitizer =
    "TSAN_OPTIONS=report_thread_leaks=0 atexit_sleep_ms=0 suppressions=" TALVENOR_TSAN_SUPPRESSIONS;

class XvfbDisplay final : public DisplayBackend {
 public:
  static std::unique_ptr<DisplayBackend> start() {
    // The tool's DISPLAY is the one the test gives it, not one this process inherited.
    ::unsetenv("DISPLAY");
    auto display = std::make_unique<XvfbDisplay>();
    std::string failure;
    display->server_ = testing::XvfbServer::start(
        {.screens = {std::to_string(displayWidth) + "x" + std::to_string(displayHeight) + "x24"}},
        &failure);
    if (!display->server_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    // The painter connects first and stays: an X server resets when its last client leaves.
    display->client_ = testing::XClient::connect(display->server_->displayName());
    const auto listed = platform::x11::listDisplays(display->server_->displayName());
    if (!display->client_ || !listed.ok() || listed->empty()) {
      ADD_FAILURE() << "the new X server cannot be painted or offers no display";
      return nullptr;
    }
    display->displayID_ = listed->front().displayID;
    return display;
  }
  static NoServer noServer() {
    const std::string name = testing::unusedDisplayName();
    return {{"DISPLAY=" + name, "XDG_SESSION_TYPE=x11", quietSanitizer},
            testing::contract::permissionDenied(testing::x11_descriptions::noServer(name))};
  }

  std::vector<std::string> environment() const override {
    return {"DISPLAY=" + server_->displayName(), "XDG_SESSION_TYPE=x11", quietSanitizer};
  }
  std::string displayName() const override { return "screen"; }
  std::uint32_t displayID() const override { return displayID_; }
  bool paint(Rgb background, const std::optional<Square>& square) override {
    client_->fillRoot(0, background);
    if (square) {
      client_->fillRectangle(0, square->x, square->y, square->size, square->size, square->colour);
    }
    painted_ = background;
    return true;
  }
  bool killServer() override {
    label_ = server_->displayName();
    client_.reset();
    server_->kill();
    return true;
  }
  std::string serverLostLine() const override {
    return testing::contract::streamStopped(testing::catalogue::stoppedBy(
        testing::catalogue::xServerLost(label_), displayName(), displayID_));
  }

 private:
  std::unique_ptr<testing::XvfbServer> server_;
  std::unique_ptr<testing::XClient> client_;
  std::uint32_t displayID_ = 0;
  std::string label_;
};

#if TALVENOR_E2E_WAYLAND
std::uint32_t packed(Rgb colour) {
  return std::uint32_t{colour.r} << 16 | std::uint32_t{colour.g} << 8 | colour.b;
}

// The same for both compositors: no compositor at the socket named.
NoServer noCompositor() {
  return {{"WAYLAND_DISPLAY=/nonexistent/wayland-9", "XDG_SESSION_TYPE=wayland", quietSanitizer},
          testing::contract::permissionDenied(
              "Cannot reach a Wayland compositor at /nonexistent/wayland-9 (named by "
              "WAYLAND_DISPLAY): No such file or directory.")};
}

// A fullscreen window of the tests' own painting client fills the monitor on both compositors.
class CompositorDisplay : public DisplayBackend {
 public:
  bool paint(Rgb background, const std::optional<Square>& square) override {
    std::string failure;
    std::optional<testing::PaintingClient::Square> drawn;
    if (square) {
      drawn = testing::PaintingClient::Square{
          .x = square->x, .y = square->y, .size = square->size, .colour = packed(square->colour)};
    }
    const bool shown = client_->paint(packed(background), drawn, &failure);
    if (!shown) ADD_FAILURE() << failure;
    painted_ = background;
    return shown;
  }
  std::string displayName() const override { return connector_; }
  std::uint32_t displayID() const override {
    return platform::wayland::displayIdForName(connector_);
  }

 protected:
  bool openWindow(const std::string& socketPath, const std::string& connector) {
    connector_ = connector;
    std::string failure;
    client_ = testing::PaintingClient::start(socketPath, connector, &failure);
    if (!client_) ADD_FAILURE() << failure;
    return client_ && paint(Rgb{}, std::nullopt);
  }
  // A desktop sets DISPLAY too, for XWayland, which must not win.
  std::vector<std::string> session(const std::string& socketPath) const {
    return {"WAYLAND_DISPLAY=" + socketPath, "DISPLAY=:97", "XDG_SESSION_TYPE=wayland",
            quietSanitizer};
  }

  std::string connector_;
  std::unique_ptr<testing::PaintingClient> client_;
};

// Two outputs, the display the second: the tool must take the one its identifier names.
class SwayDisplay final : public CompositorDisplay {
 public:
  // The window goes before its compositor.
  ~SwayDisplay() override { client_.reset(); }

  static std::unique_ptr<DisplayBackend> start() {
    auto display = std::make_unique<SwayDisplay>();
    std::string failure;
    display->sway_ = testing::SwayServer::start(
        {.outputs = {"mode 640x480 position 0 0", "mode 1280x720 position 640 0"}}, &failure);
    if (!display->sway_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    display->socket_ = display->sway_->socketPath();
    if (!display->openWindow(display->socket_, "HEADLESS-2")) return nullptr;
    return display;
  }

  std::vector<std::string> environment() const override { return session(socket_); }
  bool killServer() override {
    if (::kill(-sway_->processGroup(), SIGKILL) == 0) return true;
    ADD_FAILURE() << "sway could not be killed";
    return false;
  }
  std::string serverLostLine() const override {
    return testing::contract::streamStopped(testing::catalogue::stoppedBy(
        testing::catalogue::compositorLost(socket_), connector_, displayID()));
  }

 private:
  std::unique_ptr<testing::SwayServer> sway_;
  std::string socket_;
};
#endif

#if TALVENOR_E2E_PORTAL
class MutterDisplay final : public CompositorDisplay {
 public:
  ~MutterDisplay() override { client_.reset(); }

  static std::unique_ptr<DisplayBackend> start() {
    auto display = std::make_unique<MutterDisplay>();
    std::string failure;
    display->mutter_ = testing::MutterServer::start(
        {.monitors = {std::to_string(displayWidth) + "x" + std::to_string(displayHeight)},
         .portals = true},
        &failure);
    if (!display->mutter_) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    if (!display->openWindow(display->mutter_->socketPath(), "Meta-0")) return nullptr;
    // The monitor granted in the portal, and the grant kept where the tool looks for it.
    const auto token = testing::grantMonitor(*display->mutter_, "Meta-0", &failure);
    if (!token) {
      ADD_FAILURE() << failure;
      return nullptr;
    }
    display->state_ = display->mutter_->runtimeDirectory() + "/tool-state";
    const std::filesystem::path tokenFile =
        std::filesystem::path(display->state_) / "talvenor-screen-capture" /
        ("screencast-" + std::to_string(display->displayID()) + ".token");
    std::filesystem::create_directories(tokenFile.parent_path());
    std::ofstream(tokenFile) << *token << "\n";
    if (!display->shownWhole()) return nullptr;
    return display;
  }

  std::vector<std::string> environment() const override {
    std::vector<std::string> variables = session(mutter_->socketPath());
    variables.insert(variables.end(), {"DBUS_SESSION_BUS_ADDRESS=" + mutter_->busAddress(),
                                       "XDG_RUNTIME_DIR=" + mutter_->runtimeDirectory(),
                                       "XDG_STATE_HOME=" + state_});
    return variables;
  }
  bool killServer() override {
    const std::vector<pid_t> found = testing::processesNamed(mutter_->processGroup(), "mutter");
    for (const pid_t pid : found) ::kill(pid, SIGKILL);
    if (found.empty()) ADD_FAILURE() << "no mutter in the session";
    return !found.empty();
  }
  // The screen's stream is mutter's own, so it goes with mutter; the tool may learn of that from
  // PipeWire before its Wayland connection hangs up, and still names the compositor's loss.
  std::string serverLostLine() const override {
    return testing::contract::streamStopped(testing::catalogue::stoppedBy(
        testing::catalogue::compositorLost(mutter_->socketPath()), connector_, displayID()));
  }

 private:
  // mutter animates a window as it maps, so that the first pictures show the monitor around it:
  // whole frames of the window's colour through the tool say that the monitor shows it alone.
  bool shownWhole() const {
    constexpr int width = 64;
    constexpr int height = 36;
    testing::ChildProcess capture(tool(), arguments(30, width, height),
                                  {.environment = environment()});
    const auto limit = testing::Clock::now() + std::chrono::seconds(20);
    bool whole = false;
    while (!whole && testing::Clock::now() < limit) {
      const std::string frame = capture.readStdout(testing::contract::frameBytes(width, height),
                                                   std::chrono::seconds(10));
      if (frame.size() != testing::contract::frameBytes(width, height)) break;
      whole = isWholeFrame(frame, width, height);
    }
    capture.closeStdout();
    const auto ended = capture.wait(std::chrono::seconds(10));
    const std::string err = capture.readStderrToEnd(std::chrono::seconds(1));
    if (!whole) ADD_FAILURE() << "mutter never showed the window alone: " << err;
    return whole && ended && ended->exitCode == 0;
  }

  std::unique_ptr<testing::MutterServer> mutter_;
  std::string state_;
};
#endif

}  // namespace

const std::vector<DisplayRow>& displayRows() {
  static const std::vector<DisplayRow> rows = [] {
    std::vector<DisplayRow> table;
    table.push_back(
        {{"X11", [] { return std::string(); }, &XvfbDisplay::start}, &XvfbDisplay::noServer});
#if TALVENOR_E2E_WAYLAND
    table.push_back(
        {{"Screencopy",
          [] { return testing::SwayServer::installed() ? std::string() : "sway is not installed"; },
          &SwayDisplay::start},
         &noCompositor});
#endif
#if TALVENOR_E2E_PORTAL
    table.push_back({{"Portal",
                      [] {
                        return testing::MutterServer::installed() &&
                                       testing::MutterServer::portalsInstalled()
                                   ? std::string()
                                   : "mutter or the desktop portal is not installed";
                      },
                      &MutterDisplay::start},
                     &noCompositor});
#endif
    return table;
  }();
  return rows;
}

const std::vector<BackendRow>& backendRows() {
  static const std::vector<BackendRow> rows = [] {
    std::vector<BackendRow> table;
    for (const DisplayRow& row : displayRows()) {
      table.push_back({row.name, row.missing,
                       [start = row.start] { return std::unique_ptr<Backend>(start()); }});
    }
    return table;
  }();
  return rows;
}

}  // namespace talvenor::hardening
