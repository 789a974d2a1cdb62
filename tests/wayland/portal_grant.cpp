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
constexpr std::uint32_t tabKeysym = 0xff09;
constexpr std::uint32_t homeKeysym = 0xff50;
constexpr std::uint32_t altKeysym = 0xffe9;
constexpr std::uint32_t sKeysym = 0x0073;
constexpr auto pollInterval = std::chrono::milliseconds(20);
// Between tries of an answer: long enough for the chooser to take the focus and answer.
constexpr auto pressInterval = std::chrono::milliseconds(100);
// Between the key events of a shortcut: GTK misses an Alt+S whose events come at once.
constexpr auto keyGap = std::chrono::milliseconds(50);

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
    return key(keysym, /*pressed=*/true, failure) && key(keysym, /*pressed=*/false, failure);
  }
  // Alt+`keysym`, one event at a time.
  bool tapWithAlt(std::uint32_t keysym, std::string* failure) {
    for (const auto& [sym, pressed] : {std::pair{altKeysym, true}, std::pair{keysym, true},
                                       std::pair{keysym, false}, std::pair{altKeysym, false}}) {
      if (!key(sym, pressed, failure)) return false;
      std::this_thread::sleep_for(keyGap);
    }
    return true;
  }

 private:
  bool key(std::uint32_t keysym, bool pressed, std::string* failure) {
    BusMessage call = bus_.newCall("org.gnome.Mutter.RemoteDesktop", path_.c_str(),
                                   sessionInterface, "NotifyKeyboardKeysym", failure);
    return call && sd_bus_message_append(call.get(), "ub", keysym, pressed ? 1 : 0) >= 0 &&
           bus_.call(call.get(), failure);
  }

  static constexpr const char* sessionInterface = "org.gnome.Mutter.RemoteDesktop.Session";
  BusConnection& bus_;
  std::string path_;
};

// Waits for the source chooser, then runs `answer` on mutter's virtual keyboard until the
// chooser is gone (a press before it has the keyboard focus goes nowhere); `what` names the
// answer for `failure`.
bool answerDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                  const std::function<bool(VirtualKeyboard&, std::string*)>& answer,
                  const char* what, std::string* failure) {
  const auto deadline = Clock::now() + timeout;
  auto bus = BusConnection::open(server.busAddress(), failure);
  if (!bus) return false;
  const auto answering = awaitDialogs(*bus, deadline, failure);
  if (!answering) return false;
  const auto allGone = [&](const std::vector<std::string>& dialogs) {
    return std::none_of(answering->begin(), answering->end(), [&](const std::string& path) {
      return std::find(dialogs.begin(), dialogs.end(), path) != dialogs.end();
    });
  };
  auto keyboard = VirtualKeyboard::open(*bus, failure);
  if (!keyboard) return false;
  for (int tries = 1;; ++tries) {
    if (!answer(*keyboard, failure)) return false;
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
          "the source chooser stayed open after " + std::to_string(tries) + " tries of " + what;
      return false;
    }
  }
}

}  // namespace

bool hasPortalTokenForm(std::string_view token) {
  if (token.size() != 36) return false;
  for (std::size_t i = 0; i < token.size(); ++i) {
    const char c = token[i];
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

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

std::optional<std::string> gnomePortalOwner(const MutterServer& server, std::string* failure) {
  auto bus = BusConnection::open(server.busAddress(), failure);
  if (!bus) return std::nullopt;
  BusMessage call = bus->newCall("org.freedesktop.DBus", "/org/freedesktop/DBus",
                                 "org.freedesktop.DBus", "GetNameOwner", failure);
  if (!call) return std::nullopt;
  if (sd_bus_message_append(call.get(), "s", gnomePortalName) < 0) {
    *failure = "cannot build the bus's GetNameOwner";
    return std::nullopt;
  }
  std::string ignored;
  BusMessage reply = bus->call(call.get(), &ignored);  // an error reply: nobody owns it
  const char* owner = nullptr;
  if (!reply || sd_bus_message_read(reply.get(), "s", &owner) < 0 || !owner) return "";
  return std::string(owner);
}

bool waitForGnomePortalExit(const MutterServer& server, const std::string& owner,
                            std::chrono::milliseconds timeout, std::string* failure) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    const auto now = gnomePortalOwner(server, failure);
    if (!now) return false;
    if (*now != owner) return true;
    if (Clock::now() >= deadline) {
      *failure = "xdg-desktop-portal-gnome " + owner + " is still on the bus";
      return false;
    }
    std::this_thread::sleep_for(pollInterval);
  }
}

bool refuseDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                  std::string* failure) {
  return answerDialog(
      server, timeout,
      [](VirtualKeyboard& keyboard, std::string* why) { return keyboard.tap(escapeKeysym, why); },
      "Escape", failure);
}

bool grantDialog(const MutterServer& server, std::chrono::milliseconds timeout,
                 std::string* failure) {
  // Tab takes the focus from "Remember this selection" into the list of monitors, or on to the
  // next one, which it selects; Home then goes back to the first.
  return answerDialog(
      server, timeout,
      [](VirtualKeyboard& keyboard, std::string* why) {
        return keyboard.tap(tabKeysym, why) && keyboard.tap(homeKeysym, why) &&
               keyboard.tapWithAlt(sKeysym, why);
      },
      "Tab, Home and Alt+S", failure);
}

}  // namespace talvenor::testing
