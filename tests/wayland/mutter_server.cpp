#include "mutter_server.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace talvenor::testing {
namespace {

constexpr auto startTimeout = std::chrono::seconds(20);

// The Wayland socket and the bus address, once the session script wrote them.
std::optional<std::pair<std::string, std::string>> readyFile(const std::string& path) {
  std::ifstream file(path);
  std::string socket;
  std::string bus;
  if (!std::getline(file, socket) || !std::getline(file, bus)) return std::nullopt;
  return std::pair{socket, bus};
}

}  // namespace

bool MutterServer::portalsInstalled() {
  return ::access("/usr/libexec/xdg-desktop-portal", X_OK) == 0 &&
         ::access("/usr/libexec/xdg-desktop-portal-gnome", X_OK) == 0 &&
         ::access("/usr/libexec/xdg-permission-store", X_OK) == 0 &&
         findProgram("dbus-update-activation-environment");
}

bool MutterServer::installed() {
  for (const char* program :
       {"mutter", "pipewire", "wireplumber", "dbus-run-session", "dbus-send"}) {
    if (!findProgram(program)) return false;
  }
  return true;
}

std::unique_ptr<MutterServer> MutterServer::start(const Options& options, std::string* failure) {
  if (!installed()) {
    *failure = "mutter, pipewire, wireplumber or dbus is not installed";
    return nullptr;
  }
  auto directory = RuntimeDirectory::make(std::nullopt, failure);
  if (!directory) return nullptr;
  const std::string folder = directory->path();
  std::vector<std::string> environment = freshSessionEnvironment(*directory);
  environment.insert(environment.end(), {"XDG_CURRENT_DESKTOP=GNOME", "XDG_SESSION_TYPE=wayland"});
  if (options.fractionalScaling) {
    // GLib's keyfile backend reads $XDG_CONFIG_HOME/glib-2.0/settings/keyfile, one group per
    // schema path; mutter reads its experimental features at start.
    const std::string settings = folder + "/config/glib-2.0/settings";
    std::error_code made;
    std::filesystem::create_directories(settings, made);
    std::ofstream keyfile(settings + "/keyfile");
    keyfile << "[org/gnome/mutter]\nexperimental-features=['scale-monitor-framebuffer']\n";
    if (made || !keyfile.flush()) {
      *failure = "cannot write mutter's settings in " + settings;
      return nullptr;
    }
    environment.emplace_back("GSETTINGS_BACKEND=keyfile");
  } else {
    // Nothing to read, nothing kept.
    environment.emplace_back("GSETTINGS_BACKEND=memory");
  }

  if (options.portals && !portalsInstalled()) {
    *failure = "xdg-desktop-portal or xdg-desktop-portal-gnome is not installed";
    return nullptr;
  }
  std::vector<std::string> arguments{"--", "/bin/sh", TALVENOR_MUTTER_SESSION_SCRIPT};
  if (options.portals) arguments.emplace_back("--portals");
  arguments.insert(arguments.end(), options.monitors.begin(), options.monitors.end());
  const std::string log = folder + "/session.log";
  auto group = ProcessGroup::spawn(*findProgram("dbus-run-session"), arguments, environment,
                                   std::nullopt, log, failure);
  if (!group) return nullptr;
  std::optional<std::pair<std::string, std::string>> ready;
  waitFor(*group, startTimeout, [&]() -> std::optional<std::string> {
    ready = readyFile(folder + "/ready");
    if (!ready) return std::nullopt;
    return ready->first;
  });
  if (!ready) {
    *failure = "mutter did not come up; the session's log:\n" + tailOf(log);
    return nullptr;
  }
  return std::make_unique<MutterServer>(std::move(directory), std::move(group), ready->first,
                                        ready->second);
}

}  // namespace talvenor::testing
