#pragma once

// The monitors of an X server, as the X11 capture service offers them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/listed_display.h"

namespace talvenor::platform::x11 {

// A monitor: an RandR output that is connected and driven by an active CRTC, or, on a server
// without RandR or without any active output, the whole root window of a screen.
struct DisplayDescription {
  std::uint32_t displayID = 0;  // the output's XID, or the root window's for a whole screen
  std::string name;             // the output's name, or "screen<N>" for a whole screen
  bool primary = false;         // the RandR primary output of its screen
  std::int32_t x = 0;           // the rectangle, in pixels, on the root window of `screen`
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int screen = 0;            // index of the X screen
  std::uint32_t root = 0;    // that screen's root window
  std::uint32_t output = 0;  // the RandR output, or 0 for a whole screen
};

// Connects to `displayName` (nullopt: libxcb's own choice, from DISPLAY), lists the monitors,
// screen by screen and outputs in the server's order, and disconnects. The error says which
// display could not be reached, or which did not answer within the start's limit
// (server_connection.h): a silent server leaves the query behind on a thread of its own, which
// ends when the server answers or closes, or with the process.
base::Result<std::vector<DisplayDescription>> listDisplays(
    const std::optional<std::string>& displayName);

// The same monitors as the backend lists them, for talvenor-list-displays and the service's
// display query alike: the rectangle on the root window of each one's screen.
base::Result<std::vector<ListedDisplay>> listedDisplays(
    const std::optional<std::string>& displayName);

}  // namespace talvenor::platform::x11
