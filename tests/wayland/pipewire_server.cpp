/*
 * Runs pipewire and wireplumber under dbus-run-session in a runtime folder of their own and hands
 * out sockets connected to that daemon. start() makes the folder, spawns the shell script as a
 * process group and waits for the socket to appear; the object it returns owns both. connect() and
 * log() later find the socket and session.log by path in that folder.
 */
#include "pipewire_server.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstring>
#include <filesystem>

namespace talvenor::testing {
namespace {

// The script gives up at about the same time: 199 sleeps of 0.05 s, some 9.95 s, before `tries`
// reaches 0.
constexpr auto startTimeout = std::chrono::seconds(10);

// PipeWire first, WirePlumber once PipeWire's socket is there (it gives up without one).
constexpr char sessionScript[] =
    "pipewire &\n"
    "tries=200\n"
    "until [ -S \"$XDG_RUNTIME_DIR/pipewire-0\" ]; do\n"
    "  tries=$((tries - 1)); [ \"$tries\" -gt 0 ] || exit 1; sleep 0.05\n"
    "done\n"
    "wireplumber &\n"
    "wait\n";

}  // namespace

bool PipeWireServer::installed() {
  for (const char* program : {"pipewire", "wireplumber", "dbus-run-session"}) {
    if (!findProgram(program)) return false;
  }
  return true;
}

std::unique_ptr<PipeWireServer> PipeWireServer::start(std::string* failure) {
  if (!installed()) {
    *failure = "pipewire, wireplumber or dbus is not installed";
    return nullptr;
  }
  auto directory = RuntimeDirectory::make(std::nullopt, failure);
  if (!directory) return nullptr;
  const std::string folder = directory->path();
  const std::vector<std::string> environment = freshSessionEnvironment(*directory);

  const std::string log = folder + "/session.log";
  // Dereferencing findProgram's result relies on the installed() check above.
  auto group =
      ProcessGroup::spawn(*findProgram("dbus-run-session"), {"--", "/bin/sh", "-c", sessionScript},
                          environment, std::nullopt, log, failure);
  if (!group) return nullptr;
  const std::string socket = folder + "/pipewire-0";
  const auto ready = waitFor(*group, startTimeout, [&]() -> std::optional<std::string> {
    struct stat status {};
    // A path that is missing or not a socket counts as not ready yet.
    if (::stat(socket.c_str(), &status) != 0 || !S_ISSOCK(status.st_mode)) return std::nullopt;
    return socket;
  });
  if (!ready) {
    *failure = "PipeWire did not come up; its log:\n" + tailOf(log);
    // Locals go in reverse order: the group first, then the folder its processes use.
    return nullptr;
  }
  return std::make_unique<PipeWireServer>(std::move(directory), std::move(group));
}

base::UniqueFd PipeWireServer::connect(std::string* failure) const {
  const std::string path = directory_->path() + "/pipewire-0";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // `>=` keeps a byte for the terminating NUL: with Linux's 108-byte sun_path, 107 characters fit
  // and 108 are refused.
  if (path.size() >= sizeof address.sun_path) {
    *failure = "the socket's path is too long: " + path;
    return {};
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // Close-on-exec keeps the connection out of programs the test process executes later.
  base::UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket.valid() ||
      ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    *failure = "cannot connect to " + path + ": " + std::strerror(errno);
    return {};
  }
  return socket;
}

std::string PipeWireServer::log() const { return tailOf(directory_->path() + "/session.log"); }

}  // namespace talvenor::testing
