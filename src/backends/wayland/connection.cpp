/*
 * Turns a socket location into a live compositor connection and runs its event loop with a
 * deadline. Opening resolves the path, connects the socket, hands the descriptor to libwayland,
 * then registers for the registry's events and makes one round trip, after which the list of
 * globals is filled. Every later wait goes through the same dispatch loop, which runs the
 * listeners on the calling thread. Failures come back as errors that name the socket, worded by
 * what libwayland recorded or by the deadline that passed.
 */
#include "backends/wayland/connection.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/printable_text.h"
#include "platform/wait.h"

namespace talvenor::platform::wayland {

using base::Error;
using base::okStatus;
using base::printableText;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

using Clock = std::chrono::steady_clock;

std::optional<std::string> environmentValue(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

// The socket path `location` names, and how it came to be that one, for the descriptions.
struct SocketPath {
  std::string path;
  std::string origin;
};

// A relative name is joined to the runtime directory: "wayland-1" in "/run/user/1000" gives
// "/run/user/1000/wayland-1". An absolute name needs no directory, so it is handled before the
// directory is checked.
Result<SocketPath> resolve(const SocketLocation& location) {
  const bool named = location.waylandDisplay && !location.waylandDisplay->empty();
  const std::string name = named ? *location.waylandDisplay : "wayland-0";
  SocketPath resolved;
  resolved.origin =
      named ? "named by WAYLAND_DISPLAY" : "the default, as WAYLAND_DISPLAY is not set";
  // The name cannot be empty here, as an empty variable has already been replaced by the default,
  // so front() is valid.
  if (name.front() == '/') {
    resolved.path = name;
    return resolved;
  }
  if (!location.runtimeDirectory || location.runtimeDirectory->empty()) {
    return Error{"Cannot find the Wayland compositor's socket " + printableText(name) + " (" +
                 resolved.origin + "): XDG_RUNTIME_DIR, the folder that holds it, is not set."};
  }
  resolved.path = *location.runtimeDirectory + "/" + name;
  return resolved;
}

Error unreachable(const SocketPath& socket, const std::string& reason) {
  return Error{"Cannot reach a Wayland compositor at " + printableText(socket.path) + " (" +
               socket.origin + "): " + reason + "."};
}

// A connected stream socket, or the error. Non-blocking while connecting: a compositor whose
// queue of pending connections is full would otherwise block the connect without end.
Result<UniqueFd> connectSocket(const SocketPath& socket) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Equality is refused too, because the copy below includes the terminating null: a 108-byte
  // sun_path holds at most 107 characters.
  if (socket.path.size() >= sizeof address.sun_path) {
    return unreachable(socket, "the path is too long for a socket");
  }
  std::memcpy(address.sun_path, socket.path.c_str(), socket.path.size() + 1);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return unreachable(socket, std::strerror(errno));
  // A Unix socket connects at once or fails, even when non-blocking; a full queue shows as EAGAIN,
  // so there is no pending connect to wait for.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int failure = errno;
    return unreachable(
        socket, failure == EAGAIN ? "it accepts no more connections" : std::strerror(failure));
  }
  // libwayland reads and writes without blocking on its own; it expects a plain socket.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return unreachable(socket, std::strerror(errno));
  }
  return fd;
}

// Whole seconds are shortened and the rest stays exact: 5000 ms gives "5 s", 1500 ms gives "1500
// ms".
std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

// Waits for `events` on `fd`: true when they came, false at the deadline.
Result<bool> waitFor(int fd, short events, Clock::time_point deadline) {
  pollfd descriptors[] = {{fd, events, 0}};
  const Result<int> ready = waitForDescriptors(descriptors, deadline);
  if (!ready.ok()) return ready.error();
  return *ready > 0;
}

void onSyncDone(void* data, wl_callback* /*callback*/, std::uint32_t /*serial*/) {
  *static_cast<bool*>(data) = true;
}
const wl_callback_listener syncListener = {.done = onSyncDone};

}  // namespace

SocketLocation SocketLocation::fromEnvironment() {
  return {environmentValue("WAYLAND_DISPLAY"), environmentValue("XDG_RUNTIME_DIR")};
}

Result<std::unique_ptr<Connection>> Connection::open(const SocketLocation& location,
                                                     std::chrono::milliseconds replyDeadline) {
  Result<SocketPath> resolved = resolve(location);
  if (!resolved.ok()) return std::move(resolved).error();
  const SocketPath& socket = *resolved;
  Result<UniqueFd> fd = connectSocket(socket);
  if (!fd.ok()) return std::move(fd).error();
  // Takes the descriptor, and closes it itself when it fails.
  Owned<wl_display> display(wl_display_connect_to_fd(fd->release()));
  if (!display) return unreachable(socket, std::strerror(errno));

  auto connection =
      std::make_unique<Connection>(Key{}, std::move(display), socket.path, replyDeadline);
  // Static because libwayland keeps a pointer to the listener table instead of copying it.
  static const wl_registry_listener listener = {.global = onGlobal,
                                                .global_remove = onGlobalRemove};
  connection->registry_.reset(wl_display_get_registry(connection->display()));
  // The registry keeps this raw pointer for its callbacks, so the connection must stay at one
  // address; moving the unique_ptr does not move the object.
  wl_registry_add_listener(connection->registry(), &listener, connection.get());
  // The compositor announces its globals before it answers the sync, so all those present at
  // connection time are in globals_ when this returns.
  if (Status answered = connection->roundtrip(); !answered.ok()) {
    return std::move(answered).error();
  }
  return connection;
}

Connection::Connection(Key /*key*/, Owned<wl_display> display, std::string socketPath,
                       std::chrono::milliseconds replyDeadline)
    : display_(std::move(display)),
      socketPath_(std::move(socketPath)),
      replyDeadline_(replyDeadline) {}

Connection::~Connection() = default;

// The result points into globals_, so a later dispatch that adds or withdraws a global can
// invalidate it. Copy what is needed before dispatching again.
const Global* Connection::find(const char* interface) const {
  for (const Global& global : globals_) {
    if (global.interface == interface) return &global;
  }
  return nullptr;
}

// Requests are handled in order, so the sync's answer arrives after the events caused by
// everything sent earlier. The listener writes to a local variable, and the callback, declared
// after it, is released before it, on failure as well.
Status Connection::roundtrip() {
  bool done = false;
  Owned<wl_callback> callback(wl_display_sync(display_.get()));
  wl_callback_add_listener(callback.get(), &syncListener, &done);
  return dispatchUntil([&done] { return done; });
}

Status Connection::dispatchUntil(const std::function<bool()>& done) {
  wl_display* display = display_.get();
  auto deadline = Clock::now() + replyDeadline_;
  for (;;) {
    // Handlers run here, on events already queued, so a condition that is met by them ends the
    // loop without touching the socket.
    const int dispatched = wl_display_dispatch_pending(display);
    if (dispatched < 0) return lostError();
    if (done()) return okStatus();
    // The deadline is for a silent compositor: any event restarts it.
    if (dispatched > 0) deadline = Clock::now() + replyDeadline_;
    // Events queued meanwhile by another reader: dispatch them first.
    if (wl_display_prepare_read(display) != 0) continue;
    // Requests must leave before the wait, or the compositor would have nothing to answer. From
    // the successful prepare on, each path has to either read or cancel; a forgotten cancel would
    // block other readers of this display.
    if (Status flushed = flush(deadline); !flushed.ok()) {
      wl_display_cancel_read(display);
      return flushed;
    }
    const Result<bool> readable = waitFor(wl_display_get_fd(display), POLLIN, deadline);
    if (!readable.ok() || !*readable) {
      wl_display_cancel_read(display);
      if (!readable.ok()) {
        return Error{"Cannot wait for the Wayland compositor at " + printableText(socketPath_) +
                     ": " + readable.error().localizedDescription + "."};
      }
      return timeoutError();
    }
    // This only moves events from the socket to the queue; the next pass dispatches them. With a 5
    // s deadline, an event dispatched after 4 s allows 5 s more from then.
    if (wl_display_read_events(display) < 0) return lostError();
  }
}

Status Connection::flush(Clock::time_point deadline) {
  wl_display* display = display_.get();
  while (wl_display_flush(display) < 0) {
    // EAGAIN means the socket's send buffer is full, so the rest is sent once there is room. Time
    // spent here counts against the caller's deadline.
    if (errno != EAGAIN) return lostError();
    const Result<bool> writable = waitFor(wl_display_get_fd(display), POLLOUT, deadline);
    if (!writable.ok()) return lostError();
    if (!*writable) return timeoutError();
  }
  return okStatus();
}

Error Connection::lostError() const {
  const std::string where = printableText(socketPath_);
  // This can be 0, since flush also reports a loss when its own wait failed, which libwayland does
  // not know about.
  const int failure = wl_display_get_error(display_.get());
  if (failure == EPROTO) {
    const wl_interface* interface = nullptr;
    std::uint32_t id = 0;
    const std::uint32_t code = wl_display_get_protocol_error(display_.get(), &interface, &id);
    const std::string name = interface ? printableText(interface->name) : "an unknown object";
    return Error{"The Wayland compositor at " + where + " reported a protocol error on " + name +
                 " (code " + std::to_string(code) + ")."};
  }
  const std::string lost = "The connection to the Wayland compositor at " + where + " was lost";
  // A compositor that ended reads as EPIPE or ECONNRESET, by what was in flight: the same loss.
  if (failure == 0 || failure == EPIPE || failure == ECONNRESET) return Error{lost + "."};
  return Error{lost + " (" + std::strerror(failure) + ")."};
}

Error Connection::timeoutError() const {
  // Names the configured limit, not the time elapsed, which is longer when earlier events
  // restarted the deadline.
  return Error{"The Wayland compositor at " + printableText(socketPath_) +
               " did not answer within " + durationText(replyDeadline_) + "."};
}

void Connection::onGlobal(void* data, wl_registry* /*registry*/, std::uint32_t name,
                          const char* interface, std::uint32_t version) {
  // The interface name is copied into a string, because the event's argument is valid only during
  // the callback.
  static_cast<Connection*>(data)->globals_.push_back({name, interface, version});
}

void Connection::onGlobalRemove(void* data, wl_registry* /*registry*/, std::uint32_t name) {
  auto& globals = static_cast<Connection*>(data)->globals_;
  // Only the list entry goes; proxies already bound to this global stay with their owners.
  std::erase_if(globals, [name](const Global& global) { return global.name == name; });
}

}  // namespace talvenor::platform::wayland
