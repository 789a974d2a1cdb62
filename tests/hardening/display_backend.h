#pragma once

// The real binary on a display server of the test's own, for the end-to-end tests that every
// backend shares: X11 on Xvfb, screencopy on headless sway, the portal on headless mutter (with
// the monitor granted and the grant kept where the tool looks for it). Each shows one 1280x720
// display filled by the test's own painter, so pictures of its 16:9 shape fill the frame.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"
#include "capture_harness.h"

namespace talvenor::hardening {

class DisplayBackend : public Backend {
 public:
  static constexpr int displayWidth = 1280;
  static constexpr int displayHeight = 720;

  struct Square {
    int x = 0;  // display pixels, from the top left
    int y = 0;
    int size = 0;
    testing::Rgb colour;
  };

  // The display as talvenor-list-displays names it, and its identifier.
  virtual std::string displayName() const = 0;
  virtual std::uint32_t displayID() const = 0;
  // Fills the whole display with `background`, with `square` on it, and returns once the server
  // shows it; false, with the reason as a test failure, when it cannot.
  virtual bool paint(testing::Rgb background, const std::optional<Square>& square = {}) = 0;
  // Kills the display server at once, as a crash would (on GNOME the compositor alone, so that
  // PipeWire's going is not what the tool reports); false, with the reason as a test failure.
  virtual bool killServer() = 0;
  // The whole of standard error once the server was killed under the stream.
  virtual std::string serverLostLine() const = 0;

  std::string tool() const override;
  std::vector<std::string> arguments(int fps, int width, int height) const override;
  // Whole frames show the last background painted, with no square, in every sample.
  bool isWholeFrame(std::string_view frame, int width, int height) const override;

 protected:
  testing::Rgb painted_{};
};

// A session with no display server to reach, and the whole of standard error it gives.
struct NoServer {
  std::vector<std::string> environment;
  std::string line;
};

struct DisplayRow : Row<DisplayBackend> {
  std::function<NoServer()> noServer;
};

// Every backend this build of the tool has.
const std::vector<DisplayRow>& displayRows();

}  // namespace talvenor::hardening
