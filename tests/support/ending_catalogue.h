#pragma once

// The descriptions of the tool's endings as the README's catalogue words them, for the tests of
// every backend: the display named as talvenor-list-displays names it, and each stop cause in
// one sentence with one full stop. Written out here, never taken from the backends, so that a
// wrong text fails.

#include <cstdint>
#include <string>
#include <string_view>

namespace talvenor::testing::catalogue {

// The display as the lister prints it: its name (connector) and its decimal identifier.
inline std::string display(std::string_view name, std::uint32_t displayID) {
  return "the display \"" + std::string(name) + "\" (" + std::to_string(displayID) + ")";
}

// The output went away under the stream.
inline std::string displayGone(std::string_view name, std::uint32_t displayID) {
  std::string named = display(name, displayID);
  named.front() = 'T';  // it starts the sentence
  return named + " was disconnected or switched off.";
}

// Any other stop: what ended it, then the display.
inline std::string stoppedBy(std::string_view cause, std::string_view name,
                             std::uint32_t displayID) {
  return std::string(cause) + " while capturing " + display(name, displayID) + ".";
}

// The causes, without their full stop.
inline std::string xServerLost(std::string_view label) {
  return "The connection to the X server \"" + std::string(label) + "\" was lost";
}
// The compositor hung up (it ended or was killed).
inline std::string compositorLost(std::string_view socket) {
  return "The connection to the Wayland compositor at " + std::string(socket) + " was lost";
}
inline const std::string pipeWireLost = "The connection to PipeWire was lost";

}  // namespace talvenor::testing::catalogue
