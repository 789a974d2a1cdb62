#pragma once

// Reaching the X server, and the descriptions of what can go wrong with the connection.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "backends/x11/display_list.h"
#include "backends/x11/xcb_owners.h"
#include "base/error.h"
#include "base/result.h"

namespace talvenor::platform::x11 {

struct ServerConnection {
  Connection connection;
  std::string label;  // the display's name as descriptions show it, e.g. ":0"
};

// How long a start may take to reach the server and learn its displays before it fails. A
// healthy local start costs milliseconds, even on a loaded machine and with a server that resets
// as its last client leaves (bench/RESULTS.md). A RandR 1.2 server probes every output for the
// list and a remote one adds its round trips, so a slow healthy start may take a second or so. A
// parent waits for the first frame or a message, often with a user in front of it, and a few
// seconds of nothing already looks hung: 5 s is far above any healthy start and about what a parent
// would wait.
inline constexpr std::chrono::seconds startLimit{5};

// What a start says when the server `displayName` (nullopt: DISPLAY) has not answered within
// startLimit.
base::Error startTimedOut(const std::optional<std::string>& displayName);

// Connects by libxcb's rules: `displayName`, or DISPLAY when nullopt. DISPLAY is read here only
// to name the display in descriptions. Blocks for as long as the server takes: bound it with
// startLimit. An authority file that reading never finishes (a device such as /dev/zero) fails
// on its own, within authorityLimit, instead of leaving libXau to read it for ever.
base::Result<ServerConnection> connectToServer(const std::optional<std::string>& displayName);

// How long the authority file may take to read: a local file takes microseconds, and this is
// well within startLimit, so a start that fails there says so and not that the server is silent.
inline constexpr std::chrono::seconds authorityLimit{2};

// The connection broke, e.g. because the server went away.
base::Error connectionLost(const std::string& label);

// The monitors on an open connection (see DisplayDescription). Output names come printable.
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
