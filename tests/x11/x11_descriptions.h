#pragma once

// The X11 backend's descriptions of what went wrong, as the tool, the lister and the parent
// show them. Written out once here, not taken from the backend, so that a wrong text fails.

#include <string>
#include <string_view>

namespace talvenor::testing::x11_descriptions {

// What every failure to reach the server named `displayName` begins with.
inline std::string cannotConnect(std::string_view displayName) {
  return "Cannot connect to the X server \"" + std::string(displayName) + "\"";
}
// No server answers at `displayName`.
inline std::string noServer(std::string_view displayName) {
  return cannotConnect(displayName) + ".";
}
// `printedName` is the display name as the description prints it, with its escapes.
inline std::string notADisplayName(std::string_view printedName) {
  return cannotConnect(printedName) + ": that is not a display name.";
}
// `displayName` names a screen the server does not have.
inline std::string noSuchScreen(std::string_view displayName) {
  return cannotConnect(displayName) + ": the server has no such screen.";
}
// The server took the connection and never finished the start.
inline std::string didNotAnswer(std::string_view displayName) {
  return "The X server \"" + std::string(displayName) + "\" did not answer within 5 seconds.";
}

}  // namespace talvenor::testing::x11_descriptions
