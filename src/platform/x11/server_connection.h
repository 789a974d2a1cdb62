#pragma once

// Reaching the X server, and the descriptions of what can go wrong with the connection.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/error.h"
#include "platform/x11/display_list.h"
#include "platform/x11/xcb_owners.h"

namespace talvenor::platform::x11 {

struct ServerConnection {
  Connection connection;
  std::string label;  // the display's name as descriptions show it, e.g. ":0"
};

// Connects by libxcb's rules: `displayName`, or DISPLAY when nullopt. DISPLAY is read here only
// to name the display in the error.
std::variant<ServerConnection, Error> connectToServer(
    const std::optional<std::string>& displayName);

// The connection broke, e.g. because the server went away.
Error connectionLost(const std::string& label);

// The monitors on an open connection (see DisplayDescription).
std::vector<DisplayDescription> queryDisplays(xcb_connection_t* connection);

struct OutputGeometry {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  friend bool operator==(const OutputGeometry&, const OutputGeometry&) = default;
};

// Where `display` is now; nullopt when it is no longer there (the output disconnected, its CRTC
// off, or the output gone).
std::optional<OutputGeometry> currentGeometry(xcb_connection_t* connection,
                                              const DisplayDescription& display);

}  // namespace talvenor::platform::x11
