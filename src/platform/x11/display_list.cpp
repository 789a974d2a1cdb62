#include "platform/x11/display_list.h"

#include <utility>
#include <variant>

#include "platform/bounded_call.h"
#include "platform/dispatch.h"
#include "platform/x11/server_connection.h"

namespace talvenor::platform::x11 {
namespace {

DisplaysOrError listDisplaysNow(const std::optional<std::string>& displayName) {
  auto connected = connectToServer(displayName);
  if (auto* error = std::get_if<Error>(&connected)) return {{}, std::move(*error)};
  auto& server = std::get<ServerConnection>(connected);
  std::vector<DisplayDescription> displays = queryDisplays(server.connection.get());
  if (xcb_connection_has_error(server.connection.get())) {
    return {{}, connectionLost(server.label)};
  }
  return {std::move(displays), std::nullopt};
}

}  // namespace

DisplaysOrError listDisplays(const std::optional<std::string>& displayName) {
  // xcb_connect and replies have no timed wait: the query runs on a thread of its own, which a
  // silent server leaves behind; it owns its copy of the name and its result.
  auto listed = callWithin(DispatchClock::now() + startLimit,
                           [displayName] { return listDisplaysNow(displayName); });
  switch (listed.outcome) {
    case CallOutcome::finished:
      return std::move(*listed.value);
    case CallOutcome::noThread:
      return {{}, Error{"The display query could not start its thread."}};
    case CallOutcome::timedOut:
    case CallOutcome::cancelled:
      break;
  }
  return {{}, startTimedOut(displayName)};
}

}  // namespace talvenor::platform::x11
