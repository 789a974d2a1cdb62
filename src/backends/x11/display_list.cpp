/*
 * Lists a server's monitors over a connection opened for that one query. The blocking work runs on
 * a separate thread under a time limit, and the caller gets the list, the query's own error or a
 * timeout error. A second form reduces the result to the fields other parts of the program are
 * given.
 */
#include "backends/x11/display_list.h"

#include <utility>

#include "backends/x11/server_connection.h"
#include "platform/bounded_call.h"
#include "platform/dispatch.h"

namespace talvenor::platform::x11 {

using base::Error;
using base::Result;
namespace {

Result<std::vector<DisplayDescription>> listDisplaysNow(
    const std::optional<std::string>& displayName) {
  Result<ServerConnection> connected = connectToServer(displayName);
  if (!connected.ok()) return std::move(connected).error();
  std::vector<DisplayDescription> displays = queryDisplays(connected->connection.get());
  // queryDisplays() returns a plain vector with no error, so a connection lost midway is noticed
  // only here; without this check a cut-off list could pass as complete.
  if (xcb_connection_has_error(connected->connection.get())) {
    return connectionLost(connected->label);
  }
  return displays;
}

}  // namespace

Result<std::vector<DisplayDescription>> listDisplays(
    const std::optional<std::string>& displayName) {
  // xcb_connect and replies have no timed wait: the query runs on a thread of its own, which a
  // silent server leaves behind; it owns its copy of the name and its result.
  auto listed = callWithin(DispatchClock::now() + startLimit,
                           [displayName] { return listDisplaysNow(displayName); });
  switch (listed.outcome) {
    // Finished means only that the call returned: its value is itself a Result and may carry a
    // connection error.
    case CallOutcome::finished:
      return std::move(*listed.value);
    case CallOutcome::noThread:
      return Error{"The display query could not start its thread."};
    case CallOutcome::timedOut:
    case CallOutcome::cancelled:
      break;
  }
  return startTimedOut(displayName);
}

Result<std::vector<ListedDisplay>> listedDisplays(const std::optional<std::string>& displayName) {
  auto listed = listDisplays(displayName);
  if (!listed.ok()) return std::move(listed).error();
  std::vector<ListedDisplay> displays;
  displays.reserve(listed->size());
  // The screen, root and output are dropped, so entries from different X screens can share the
  // same x and y, each relative to its own root window.
  for (const DisplayDescription& display : *listed) {
    displays.push_back({.displayID = display.displayID,
                        .name = display.name,
                        .x = display.x,
                        .y = display.y,
                        .width = display.width,
                        .height = display.height,
                        .primary = display.primary});
  }
  return displays;
}

}  // namespace talvenor::platform::x11
