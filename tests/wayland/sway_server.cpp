#include "sway_server.h"

#include <fstream>

#include "platform/wayland/connection.h"

namespace talvenor::testing {
namespace {

constexpr auto startTimeout = std::chrono::seconds(10);

}  // namespace

std::unique_ptr<SwayServer> SwayServer::start(const Options& options, std::string* failure) {
  const auto sway = findProgram("sway");
  if (!sway) {
    *failure = "sway is not installed";
    return nullptr;
  }
  const auto user = unprivilegedTestUser(failure);
  if (!user) return nullptr;
  auto directory = RuntimeDirectory::make(user, failure);
  if (!directory) return nullptr;

  const std::string config = directory->path() + "/config";
  {
    std::ofstream file(config);
    // No Xwayland (not installed, and not needed), no bar: the outputs show only clients.
    file << "xwayland disable\n";
    for (std::size_t i = 0; i < options.outputs.size(); ++i) {
      file << "output HEADLESS-" << i + 1 << " " << options.outputs[i] << "\n";
    }
    if (!file) {
      *failure = "cannot write " + config;
      return nullptr;
    }
  }
  const std::string log = directory->path() + "/sway.log";
  const std::vector<std::string> environment{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + directory->path(),
      "XDG_RUNTIME_DIR=" + directory->path(),
      "WLR_BACKENDS=headless",
      "WLR_RENDERER=pixman",
      "WLR_LIBINPUT_NO_DEVICES=1",
      "WLR_HEADLESS_OUTPUTS=" + std::to_string(options.outputs.size()),
  };
  auto group = ProcessGroup::spawn(*sway, {"-c", config}, environment, user, log, failure);
  if (!group) return nullptr;
  const std::string folder = directory->path();
  const auto socket = waitFor(*group, startTimeout, [&] { return findWaylandSocket(folder); });
  if (!socket) {
    *failure = "sway's Wayland socket did not appear; its log:\n" + tailOf(log);
    return nullptr;
  }
  // Answered once: its event loop runs. Before that sway loses a SIGTERM (wl_display_run
  // resets the flag that wl_display_terminate set), so a teardown would have to kill it.
  const auto answered = platform::wayland::Connection::open({*socket, std::nullopt});
  if (!answered.ok()) {
    *failure = answered.error().localizedDescription + " sway's log:\n" + tailOf(log);
    return nullptr;
  }
  return std::make_unique<SwayServer>(std::move(directory), std::move(group), *socket);
}

}  // namespace talvenor::testing
