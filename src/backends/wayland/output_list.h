#pragma once

// The monitors of a Wayland compositor: its outputs, each with an identifier derived from its
// connector name. One discovery serves the display list and every capture, so that the
// identifiers the lister prints are the ones a capture finds.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backends/wayland/wayland_owners.h"
#include "base/result.h"
#include "platform/listed_display.h"

namespace talvenor::platform::wayland {

class Connection;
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

// One output as a connection follows it, from the events of wl_output and xdg_output. Filled by
// OutputSet's listeners only.
struct FollowedOutput {
  Owned<wl_output> output;
  Owned<zxdg_output_v1> xdgOutput;  // before its wl_output is released
  std::uint32_t globalName = 0;
  std::string outputName;  // wl_output 4
  std::string xdgName;     // xdg_output 2
  std::int32_t geometryX = 0;
  std::int32_t geometryY = 0;
  std::int32_t pendingTransform = WL_OUTPUT_TRANSFORM_NORMAL;  // until the next done
  std::int32_t transform = WL_OUTPUT_TRANSFORM_NORMAL;         // as of the last done
  std::int32_t scale = 1;
  std::int32_t modeWidth = 0;
  std::int32_t modeHeight = 0;
  bool haveLogicalPosition = false;
  bool haveLogicalSize = false;
  std::int32_t logicalX = 0;
  std::int32_t logicalY = 0;
  std::int32_t logicalWidth = 0;
  std::int32_t logicalHeight = 0;

  // The connector name, from wl_output 4, else xdg_output 2, else the registry number.
  std::string connectorName() const;
  OutputDescription describe() const;
};

// Every output a connection's registry advertised, bound and followed for as long as the set
// lives. Release it before its connection. Not thread-safe: the connection's thread uses it.
class OutputSet {
 public:
  // Binds each wl_output of `connection`, in the order the compositor advertised them, with its
  // xdg_output where the compositor offers xdg_output_manager and `options` allow it, and waits
  // one round trip for their descriptions. The error is the connection's.
  static base::Result<std::unique_ptr<OutputSet>> bind(Connection& connection,
                                                       const OutputQueryOptions& options = {});

  OutputSet() = default;
  OutputSet(const OutputSet&) = delete;
  OutputSet& operator=(const OutputSet&) = delete;
  ~OutputSet();

  // As of the events dispatched so far.
  std::vector<OutputDescription> describe() const;
  // The output `displayID` identifies, or null. It lives as long as the set.
  const FollowedOutput* find(std::uint32_t displayID) const;

 private:
  Owned<zxdg_output_manager_v1> xdgManager_;  // first: the xdg_outputs it made go before it
  std::vector<std::unique_ptr<FollowedOutput>> outputs_;
};

// Connects to the compositor `location` names, lists its outputs in the order the compositor
// advertised them and disconnects. The rectangle comes from xdg_output where the compositor
// offers it, else from wl_output (its geometry's position, its current mode turned and divided
// by its scale). The error names the socket that was tried, or says that the compositor did not
// answer in time.
base::Result<std::vector<OutputDescription>> listOutputs(const SocketLocation& location,
                                                         const OutputQueryOptions& options = {});

// The outputs as the backend lists them, for talvenor-list-displays and the service's display
// query alike: each output's pixels (what a frame holds) at its place in the compositor's
// logical space. No output is primary: Wayland has no such notion.
base::Result<std::vector<ListedDisplay>> listedDisplays(const SocketLocation& location);

// The identifier of the output named `connectorName`: the 32-bit FNV-1a hash of its bytes, so it
// stays the same across runs, restarts and re-plugging. 0 never names a display: a name whose
// hash is 0 gets zeroHashDisplayID instead.
std::uint32_t displayIdForName(std::string_view connectorName);
inline constexpr std::uint32_t zeroHashDisplayID = 1;

}  // namespace talvenor::platform::wayland
