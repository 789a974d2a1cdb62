#pragma once

// A real wlroots compositor for the tests: headless sway with software rendering, run as an
// unprivileged user (sway refuses root) in a private runtime folder.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "compositor_process.h"

namespace talvenor::testing {

class SwayServer : public RunningCompositor {
 public:
  struct Options {
    // One headless output per entry, HEADLESS-1 first: the rest of its "output" config line.
    std::vector<std::string> outputs{"mode 1280x720 position 0 0"};
    // Set: sway runs nested, each output a window on the compositor at this socket, named
    // WL-1, WL-2, ..., so closing a window unplugs its output.
    std::optional<std::string> nestedIn;
    // Whether a fullscreen window is shown directly (scan-out), as on a user's sway, where every
    // copy of it is reported changed everywhere, also while its picture stays still.
    bool scanout = false;
  };

  // Whether sway is installed: the only reason a test may skip.
  static bool installed() { return findProgram("sway").has_value(); }
  // Null (with the reason and sway's log in `failure`) when its socket does not appear within
  // a few seconds.
  static std::unique_ptr<SwayServer> start(const Options& options, std::string* failure);
  using RunningCompositor::RunningCompositor;

  // Runs `swaymsg` with `arguments` as the compositor's user, on its IPC socket, and waits for it
  // to finish. False (with its output in `failure`) when it fails or reports an error.
  bool command(const std::vector<std::string>& arguments, std::string* failure);
};

}  // namespace talvenor::testing
