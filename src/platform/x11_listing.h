#pragma once

// The X server's displays as the display lister prints them, for both choices of backend.

#include "platform/default_service.h"
#include "platform/x11/display_list.h"

namespace talvenor::platform {

inline ListedDisplays listX11Displays() {
  const x11::DisplaysOrError listed = x11::listDisplays(std::nullopt);
  if (listed.error) return {{}, listed.error};
  ListedDisplays result;
  for (const auto& display : listed.displays) {
    result.displays.push_back({.displayID = display.displayID,
                               .name = display.name,
                               .x = display.x,
                               .y = display.y,
                               .width = display.width,
                               .height = display.height,
                               .primary = display.primary});
  }
  return result;
}

}  // namespace talvenor::platform
