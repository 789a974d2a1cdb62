#pragma once

// The X server's displays as the display lister prints them, for both choices of backend.

#include <utility>
#include <vector>

#include "platform/default_service.h"
#include "platform/x11/display_list.h"

namespace talvenor::platform {

inline Result<std::vector<ListedDisplay>> listX11Displays() {
  auto listed = x11::listDisplays(std::nullopt);
  if (!listed.ok()) return std::move(listed).error();
  std::vector<ListedDisplay> result;
  for (const auto& display : *listed) {
    result.push_back({.displayID = display.displayID,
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
