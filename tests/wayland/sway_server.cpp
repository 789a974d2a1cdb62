#include "sway_server.h"

#include <dirent.h>

#include <fstream>
#include <thread>

#include "backends/wayland/connection.h"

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
      file << "output " << (options.nestedIn ? "WL-" : "HEADLESS-") << i + 1 << " "
           << options.outputs[i] << "\n";
    }
    if (!file) {
      *failure = "cannot write " + config;
      return nullptr;
    }
  }
  const std::string log = directory->path() + "/sway.log";
  std::vector<std::string> environment{
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + directory->path(),
      "XDG_RUNTIME_DIR=" + directory->path(),
      "WLR_RENDERER=pixman",
      "WLR_LIBINPUT_NO_DEVICES=1",
  };
  const std::string outputCount = std::to_string(options.outputs.size());
  if (options.nestedIn) {
    environment.emplace_back("WLR_BACKENDS=wayland");
    environment.push_back("WAYLAND_DISPLAY=" + *options.nestedIn);
    environment.push_back("WLR_WL_OUTPUTS=" + outputCount);
  } else {
    environment.emplace_back("WLR_BACKENDS=headless");
    environment.push_back("WLR_HEADLESS_OUTPUTS=" + outputCount);
  }
  // No direct scan-out of a fullscreen client unless asked for: sway 1.7 commits such a frame
  // without damage, which screencopy takes as the whole output changed, so a still screen would
  // be copied at the full rate (as it is for a user's fullscreen client there).
  std::vector<std::string> arguments{"-c", config};
  if (!options.scanout) arguments.insert(arguments.begin(), {"-D", "noscanout"});
  auto group = ProcessGroup::spawn(*sway, arguments, environment, user, log, failure);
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

bool SwayServer::command(const std::vector<std::string>& arguments, std::string* failure) {
  const auto swaymsg = findProgram("swaymsg");
  if (!swaymsg) {
    *failure = "swaymsg is not installed";
    return false;
  }
  // sway names its IPC socket sway-ipc.<uid>.<pid>.sock, in its runtime folder.
  const std::string& folderPath = runtimeDirectory();
  std::optional<std::string> socket;
  if (DIR* folder = ::opendir(folderPath.c_str())) {
    while (const dirent* entry = ::readdir(folder)) {
      const std::string name = entry->d_name;
      if (name.rfind("sway-ipc.", 0) == 0) socket = folderPath + "/" + name;
    }
    ::closedir(folder);
  }
  if (!socket) {
    *failure = "sway's IPC socket is not in " + folderPath;
    return false;
  }
  const auto user = unprivilegedTestUser(failure);
  if (!user) return false;
  const std::string log = folderPath + "/swaymsg.log";
  auto group = ProcessGroup::spawn(*swaymsg, arguments,
                                   {"PATH=/usr/local/bin:/usr/bin:/bin", "SWAYSOCK=" + *socket},
                                   user, log, failure);
  if (!group) return false;
  const auto deadline = std::chrono::steady_clock::now() + startTimeout;
  while (group->running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      *failure = "swaymsg did not finish";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string output = tailOf(log);
  if (output.find("rror") != std::string::npos ||
      output.find("\"success\": false") != std::string::npos) {
    *failure = "swaymsg said: " + output;
    return false;
  }
  return true;
}

}  // namespace talvenor::testing
