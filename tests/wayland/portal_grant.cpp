#include "portal_grant.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "bus_connection.h"

namespace talvenor::testing {
namespace {

constexpr const char* portalName = "org.freedesktop.portal.Desktop";
constexpr const char* gnomePortalName = "org.freedesktop.impl.portal.desktop.gnome";
constexpr const char* requestRoot = "/org/freedesktop/portal/desktop/request";
constexpr std::uint32_t escapeKeysym = 0xff1b;
constexpr auto pollInterval = std::chrono::milliseconds(20);
// Between presses of Escape: long enough for the chooser to take the focus and answer.
constexpr auto pressInterval = std::chrono::milliseconds(100);

using Clock = std::chrono::steady_clock;

// The names of the child nodes of `path` on `destination`, by introspection.
std::optional<std::vector<std::string>> childNodes(BusConnection& bus, const char* destination,
                                                   const std::string& path, std::string* failure) {
  BusMessage reply = bus.call(destination, path.c_str(), "org.freedesktop.DBus.Introspectable",
                              "Introspect", failure);
  if (!reply) return std::nullopt;
  const char* xml = nullptr;
  if (sd_bus_message_read(reply.get(), "s", &xml) < 0 || !xml) {
    *failure = "cannot read the introspection of " + path;
    return std::nullopt;
  }
  std::vector<std::string> nodes;
  const std::string text = xml;
  const std::string tag = "<node name=\"";
  for (auto at = text.find(tag); at != std::string::npos; at = text.find(tag, at + 1)) {
    const auto begin = at + tag.size();
    nodes.push_back(text.substr(begin, text.find('"', begin) - begin));
  }
  return nodes;
}

// Every request object `destination` has exported:
// /org/freedesktop/portal/desktop/request/SENDER/TOKEN.
std::optional<std::vector<std::string>> requestPaths(BusConnection& bus, const char* destination,
                                                     std::string* failure) {
  const auto senders = childNodes(bus, destination, requestRoot, failure);
  if (!senders) return std::nullopt;
  std::vector<std::string> paths;
  for (const std::string& sender : *senders) {
    const std::string folder = std::string(requestRoot) + "/" + sender;
    const auto tokens = childNodes(bus, destination, folder, failure);
    if (!tokens) return std::nullopt;
    for (const std::string& token : *tokens) paths.push_back(folder + "/" + token);
  }
  return paths;
}

// The requests waiting on the source chooser. The portal hands each Start on to its GNOME
// backend under the same object path; the backend exports a request of its own only for what
// shows a dialog (and, in 43, leaves the ones of restored sessions behind, which the portal has
// answered and dropped already). So a path both still hold is a chooser on the screen.
std::optional<std::vector<std::string>> openDialogs(BusConnection& bus, std::string* failure) {
  auto waiting = requestPaths(bus, portalName, failure);
  if (!waiting) return std::nullopt;
  const auto handled = requestPaths(bus, gnomePortalName, failure);
  if (!handled) return std::nullopt;
  std::erase_if(*waiting, [&](const std::string& path) {
    return std::find(handled->begin(), handled->end(), path) == handled->end();
  });
  return waiting;
}

enum class Poll { done, timedOut, failed };

// Polls openDialogs until `done` accepts its answer or `deadline` passes.
Poll pollDialogs(BusConnection& bus, Clock::time_point deadline,
                 const std::function<bool(const std::vector<std::string>&)>& done,
                 std::string* failure) {
  for (;;) {
    const auto dialogs = openDialogs(bus, failure);
    if (!dialogs) return Poll::failed;
    if (done(*dialogs)) return Poll::done;
    if (Clock::now() >= deadline) return Poll::timedOut;
    std::this_thread::sleep_for(pollInterval);
  }
}

// Waits for at least one open chooser; their request paths, or nullopt (with the reason in
// `failure`).
std::optional<std::vector<std::string>> awaitDialogs(BusConnection& bus, Clock::time_point deadline,
                                                     std::string* failure) {
  std::vector<std::string> open;
  const auto opened = [&](const std::vector<std::string>& dialogs) {
    open = dialogs;
    return !dialogs.empty();
  };
  switch (pollDialogs(bus, deadline, opened, failure)) {
    case Poll::done:
      return open;
    case Poll::timedOut:
      *failure = "no source chooser opened";
      return std::nullopt;
    case Poll::failed:
      break;
  }
  return std::nullopt;
}

// A remote-desktop session of mutter's, for its virtual keyboard; stopped when destroyed.
class VirtualKeyboard {
 public:
  static std::unique_ptr<VirtualKeyboard> open(BusConnection& bus, std::string* failure) {
    BusMessage created =
        bus.call("org.gnome.Mutter.RemoteDesktop", "/org/gnome/Mutter/RemoteDesktop",
                 "org.gnome.Mutter.RemoteDesktop", "CreateSession", failure);
    const char* path = nullptr;
    if (!created || sd_bus_message_read(created.get(), "o", &path) < 0) return nullptr;
    auto keyboard = std::make_unique<VirtualKeyboard>(bus, path);
    if (!bus.call("org.gnome.Mutter.RemoteDesktop", path, sessionInterface, "Start", failure)) {
      return nullptr;
    }
    return keyboard;
  }
  VirtualKeyboard(BusConnection& bus, std::string path) : bus_(bus), path_(std::move(path)) {}
  ~VirtualKeyboard() {
    std::string ignored;
    bus_.call("org.gnome.Mutter.RemoteDesktop", path_.c_str(), sessionInterface, "Stop", &ignored);
  }
  VirtualKeyboard(const VirtualKeyboard&) = delete;
  VirtualKeyboard& operator=(const VirtualKeyboard&) = delete;

  bool tap(std::uint32_t keysym, std::string* failure) {
    for (const int pressed : {1, 0}) {
      BusMessage call = bus_.newCall("org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                                     sessionInterface, "NotifyKeyboardKeysym", failure);
      if (!call || sd_bus_message_append(call.get(), "ub", keysym, pressed) < 0 ||
          !bus_.call(call.get(), failure)) {
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr const char* sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
  BusConnection& bus_;
  std::string path_;
};

}  // namespace

bool waitForDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                   std::string* failure) {
  auto bus = BusConnection::open(server.busAddress(), failure);
  return bus && awaitDialogs(*bus, Clock::now() + timeout, failure);
}

bool waitForNoDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                     std::string* failure) {
  auto bus = BusConnection::open(server.busAddress(), failure);
  if (!bus) return false;
  const auto deadline = Clock::now() + timeout;
  std::size_t open = 0;
  const auto none = [&](const std::vector<std::string>& dialogs) {
    open = dialogs.size();
    return dialogs.empty();
  };
  for (;;) {
    switch (pollDialogs(*bus, deadline, none, failure)) {
      case Poll::done:
        return true;
      case Poll::timedOut:
        *failure = std::to_string(open) + " source chooser(s) still open";
        return false;
      case Poll::failed:
        // The GNOME backend going down with its chooser fails a question asked meanwhile; the
        // bus starts it again for the next one.
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(pollInterval);
        break;
    }
  }
}

bool refuseDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                  std::string* failure) {
  const auto deadline = Clock::now() + timeout;
  auto bus = BusConnection::open(server.busAddress(), failure);
  if (!bus) return false;
  const auto refusing = awaitDialogs(*bus, deadline, failure);
  if (!refusing) return false;
  const auto allGone = [&](const std::vector<std::string>& dialogs) {
    return std::none_of(refusing->begin(), refusing->end(), [&](const std::string& path) {
      return std::find(dialogs.begin(), dialogs.end(), path) != dialogs.end();
    });
  };
  auto keyboard = VirtualKeyboard::open(*bus, failure);
  if (!keyboard) return false;
  // A press before the chooser has the keyboard focus goes nowhere: press again until it is
  // gone.
  for (int presses = 1;; ++presses) {
    if (!keyboard->tap(escapeKeysym, failure)) return false;
    switch (pollDialogs(*bus, std::min(deadline, Clock::now() + pressInterval), allGone, failure)) {
      case Poll::done:
        return true;
      case Poll::failed:
        return false;
      case Poll::timedOut:
        break;
    }
    if (Clock::now() >= deadline) {
      *failure =
          "the source chooser stayed open after " + std::to_string(presses) + " presses of Escape";
      return false;
    }
  }
}

}  // namespace talvenor::testing
