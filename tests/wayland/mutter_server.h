#pragma once

// A real GNOME compositor for the tests: headless mutter with virtual monitors, with PipeWire and
// WirePlumber, inside a private session bus and runtime folder.

#include <memory>
#include <string>
#include <vector>

#include "compositor_process.h"

namespace talvenor::testing {

class MutterServer : public RunningCompositor {
 public:
  struct Options {
    std::vector<std::string> monitors{"1280x720"};  // one virtual monitor each: Meta-0, Meta-1...
    // Also xdg-desktop-portal with its GNOME backend (about half a second more); portal_grant.h
    // gives or refuses its screen-cast permission.
    bool portals = false;
    // mutter's fractional scaling on (its experimental "scale-monitor-framebuffer"): the layout
    // in logical pixels, and scales such as 1.25 and 1.5 accepted. Set in a keyfile settings
    // backend in the session's own config folder; otherwise the settings live in memory.
    bool fractionalScaling = false;
  };

  // Whether mutter and the rest of its stack are installed: the only reason a test may skip.
  static bool installed();
  static bool portalsInstalled();
  // Null (with the reason and the session's log in `failure`) when mutter is not up within a
  // few seconds.
  static std::unique_ptr<MutterServer> start(const Options& options, std::string* failure);
  MutterServer(std::unique_ptr<RuntimeDirectory> directory, std::unique_ptr<ProcessGroup> group,
               std::string socketPath, std::string busAddress)
      : RunningCompositor(std::move(directory), std::move(group), std::move(socketPath)),
        busAddress_(std::move(busAddress)) {}

  // The private session bus, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& busAddress() const { return busAddress_; }

 private:
  std::string busAddress_;
};

}  // namespace talvenor::testing
