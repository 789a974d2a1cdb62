#pragma once

// A PipeWire daemon of the tests' own, with WirePlumber to link the streams made on it, inside a
// private session bus (WirePlumber wants one) and runtime folder.

#include <sys/types.h>

#include <memory>
#include <string>

#include "base/scoped_handle.h"
#include "compositor_process.h"

namespace talvenor::testing {

class PipeWireServer {
 public:
  // Whether pipewire, wireplumber and dbus-run-session are installed: the only reason a test may
  // skip.
  static bool installed();
  // Null (with the reason and the daemons' log in `failure`) when PipeWire's socket does not
  // appear within a few seconds. WirePlumber may still be starting: it links what it finds.
  static std::unique_ptr<PipeWireServer> start(std::string* failure);
  PipeWireServer(std::unique_ptr<RuntimeDirectory> directory, std::unique_ptr<ProcessGroup> group)
      : directory_(std::move(directory)), group_(std::move(group)) {}

  // A new connection to the daemon, as the portal hands one out: a unix socket connected to
  // its "pipewire-0". Invalid (with the reason in `failure`) when it cannot be made.
  base::UniqueFd connect(std::string* failure) const;
  // Ends the daemons: whatever is connected loses its connection.
  void stop() { group_->stop(); }
  const std::string& runtimeDirectory() const { return directory_->path(); }
  pid_t processGroup() const { return group_->pid(); }
  // The end of the daemons' log, for a failure message.
  std::string log() const;

 private:
  std::unique_ptr<RuntimeDirectory> directory_;  // first: outlives the processes using it
  std::unique_ptr<ProcessGroup> group_;
};

}  // namespace talvenor::testing
