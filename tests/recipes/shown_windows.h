#pragma once

// The windows that other X clients show, seen as a window manager sees them, and the way it
// asks one to close when its user clicks the close button.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct xcb_connection_t;

namespace talvenor::testing {

struct ShownWindow {
  std::uint32_t id = 0;
  int x = 0;  // on the root window
  int y = 0;
  int width = 0;
  int height = 0;
};

class ShownWindows {
 public:
  // Null when the server cannot be reached.
  static std::unique_ptr<ShownWindows> connect(const std::string& displayName);
  // Takes `connection` over.
  explicit ShownWindows(xcb_connection_t* connection) : connection_(connection) {}
  ShownWindows(const ShownWindows&) = delete;
  ShownWindows& operator=(const ShownWindows&) = delete;

  // The mapped children of `screen`'s root window, bottom first.
  std::vector<ShownWindow> onScreen(int screen);
  // Sends `window` WM_DELETE_WINDOW through WM_PROTOCOLS; false when it does not take that
  // request (it lists no such protocol) or is gone.
  bool askToClose(std::uint32_t window);

 private:
  struct Disconnect {
    void operator()(xcb_connection_t* connection) const;
  };
  std::uint32_t atom(const char* name);

  std::unique_ptr<xcb_connection_t, Disconnect> connection_;
};

}  // namespace talvenor::testing
