#pragma once

// The monitors of a Wayland compositor: its outputs, each with an identifier derived from its
// connector name.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talvenor::platform::wayland {

struct SocketLocation;

// An output of the compositor.
struct OutputDescription {
  std::uint32_t displayID = 0;  // displayIdForName(the connector name)
  std::string name;             // the connector name ("HEADLESS-1", "Meta-0"), printable
  std::int32_t x = 0;           // the logical rectangle, in the compositor's global space
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t pixelWidth = 0;   // the current mode, turned as the output is: the pixels a copy
  std::uint32_t pixelHeight = 0;  // of it holds
  // The registry's number for the output: the compositor's own, the same for every client, and
  // a new one when the output comes back after it went away.
  std::uint32_t globalName = 0;
};

// How long the compositor has to answer one round trip before it is given up.
inline constexpr std::chrono::milliseconds defaultReplyDeadline{3000};

struct OutputQueryOptions {
  std::chrono::milliseconds replyDeadline = defaultReplyDeadline;  // for each round trip
  // false: read the rectangle from wl_output alone, as on a compositor without xdg_output.
  bool useXdgOutput = true;
};

// Connects to the compositor `location` names, lists its outputs in the order the compositor
// advertised them and disconnects. The rectangle comes from xdg_output where the compositor
// offers it, else from wl_output (its geometry's position, its current mode turned and divided
// by its scale). The error names the socket that was tried, or says that the compositor did not
// answer in time.
Result<std::vector<OutputDescription>> listOutputs(const SocketLocation& location,
                                                   const OutputQueryOptions& options = {});

// The identifier of the output named `connectorName`: the 32-bit FNV-1a hash of its bytes, so it
// stays the same across runs, restarts and re-plugging. 0 never names a display: a name whose
// hash is 0 gets zeroHashDisplayID instead.
std::uint32_t displayIdForName(std::string_view connectorName);
inline constexpr std::uint32_t zeroHashDisplayID = 1;

}  // namespace talvenor::platform::wayland
