#pragma once

// A real GNOME compositor for the tests: headless mutter with virtual monitors, with PipeWire and
// WirePlumber, inside a private session bus and runtime folder.

#include <memory>
#include <string>
#include <vector>

#include "compositor_process.h"

namespace talvenor::testing {

class MutterServer {
 public:
  struct Options {
    std::vector<std::string> monitors{"1280x720"};  // one virtual monitor each: Meta-0, Meta-1...
    // Also xdg-desktop-portal with its GNOME backend (about half a second more).
    bool portals = false;
  };

  // Whether mutter and the rest of its stack are installed: the only reason a test may skip.
  static bool installed();
  static bool portalsInstalled();
  // Null (with the reason and the session's log in `failure`) when mutter is not up within a
  // few seconds.
  static std::unique_ptr<MutterServer> start(const Options& options, std::string* failure);
  MutterServer(std::unique_ptr<RuntimeDirectory> directory, std::unique_ptr<ProcessGroup> group,
               std::string socketPath, std::string busAddress);
  ~MutterServer();
  MutterServer(const MutterServer&) = delete;
  MutterServer& operator=(const MutterServer&) = delete;

  const std::string& socketPath() const { return socketPath_; }
  // The private session bus, for DBUS_SESSION_BUS_ADDRESS.
  const std::string& busAddress() const { return busAddress_; }
  const std::string& runtimeDirectory() const { return directory_->path(); }
  // The process group every process of the compositor runs in.
  pid_t processGroup() const { return group_->pid(); }

 private:
  std::unique_ptr<RuntimeDirectory> directory_;  // first: outlives the processes using it
  std::unique_ptr<ProcessGroup> group_;
  std::string socketPath_;
  std::string busAddress_;
};

}  // namespace talvenor::testing
