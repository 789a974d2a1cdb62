#pragma once

// A connection to a Wayland compositor with the globals it advertises, and waits for its answers
// that give up at a deadline. Internal to the backend.

#include <wayland-client.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/wayland/output_list.h"
#include "backends/wayland/wayland_owners.h"
#include "base/result.h"
#include "base/scoped_handle.h"

namespace talvenor::platform::wayland {

// Where the compositor's socket is looked for: the values of WAYLAND_DISPLAY and
// XDG_RUNTIME_DIR, nullopt where unset. As libwayland does, an unset or empty WAYLAND_DISPLAY
// means "wayland-0", and a name that starts with "/" is the socket's full path. WAYLAND_SOCKET
// (a connection handed down by a parent) is not used.
struct SocketLocation {
  std::optional<std::string> waylandDisplay;
  std::optional<std::string> runtimeDirectory;

  static SocketLocation fromEnvironment();
};

// One global of the compositor's registry.
struct Global {
  std::uint32_t name = 0;  // the registry's number for it, for wl_registry_bind
  std::string interface;
  std::uint32_t version = 0;
};

// The display connection, its registry and the globals known after the first round trip.
// Not thread-safe: one thread uses it. Proxies made from it must be released before it.
class Connection {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Connects to the socket `location` names and waits, at most `replyDeadline`, for the list of
  // globals. The error names the socket path (or the variable that is missing) and what failed.
  static base::Result<std::unique_ptr<Connection>> open(
      const SocketLocation& location,
      std::chrono::milliseconds replyDeadline = defaultReplyDeadline);

  // Through open only.
  Connection(Key key, Owned<wl_display> display, std::string socketPath,
             std::chrono::milliseconds replyDeadline);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  wl_display* display() const { return display_.get(); }
  wl_registry* registry() const { return registry_.get(); }
  const std::string& socketPath() const { return socketPath_; }
  // In the order the compositor advertised them; globals it withdrew are gone.
  const std::vector<Global>& globals() const { return globals_; }
  // The first global named `interface`, or null.
  const Global* find(const char* interface) const;

  // Sends what is queued, waits until the compositor has handled it and dispatches every event
  // that came meanwhile. The error names the socket; after one the connection is unusable.
  base::Status roundtrip();
  // Reads and dispatches events until `done` returns true, which it is asked before each wait.
  // The error says the compositor sent nothing for the reply deadline, or names what broke.
  base::Status dispatchUntil(const std::function<bool()>& done);
  // What broke the connection, once libwayland has said it is broken: names the socket.
  base::Error lostError() const;

 private:
  base::Status flush(std::chrono::steady_clock::time_point deadline);
  base::Error timeoutError() const;

  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version);
  static void onGlobalRemove(void* data, wl_registry* registry, std::uint32_t name);

  Owned<wl_display> display_;  // first: released last
  Owned<wl_registry> registry_;
  std::string socketPath_;
  std::chrono::milliseconds replyDeadline_;
  std::vector<Global> globals_;
};

// Binds `global` with the interface `interface` at the lower of `highestVersion` and the version
// the compositor offers, owned.
template <class T>
Owned<T> bind(const Connection& connection, const Global& global, const wl_interface* interface,
              std::uint32_t highestVersion) {
  const std::uint32_t version = global.version < highestVersion ? global.version : highestVersion;
  return Owned<T>(
      static_cast<T*>(wl_registry_bind(connection.registry(), global.name, interface, version)));
}

}  // namespace talvenor::platform::wayland
