// The choice in a build with both backends, made once per process at its first use.
//
// A Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) gets the Wayland service,
// which captures through wlr-screencopy where the compositor offers it and through the desktop
// portal elsewhere; any other session the X11 one. A Wayland session also sets DISPLAY for
// XWayland, which sees only XWayland's windows there: DISPLAY alone decides nothing.

#include "platform/default_service.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "platform/capture_service.h"
#include "platform/printable_text.h"
#include "platform/wayland/connection.h"
#include "platform/wayland/output_list.h"
#include "platform/wayland/wayland_capture_service.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11_listing.h"

namespace talvenor::platform {
namespace {

bool isWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

bool usesWayland() {
  static const bool chosen = isWaylandSession();
  return chosen;
}

Result<std::vector<ListedDisplay>> listWaylandDisplays() {
  auto listed = wayland::listOutputs(wayland::SocketLocation::fromEnvironment());
  if (!listed.ok()) return std::move(listed).error();
  std::vector<ListedDisplay> result;
  for (const auto& output : *listed) {
    // The output's pixels, which a frame holds, at its place in the compositor's space.
    result.push_back({.displayID = output.displayID,
                      .name = output.name,
                      .x = output.x,
                      .y = output.y,
                      .width = output.pixelWidth,
                      .height = output.pixelHeight});
  }
  return result;
}

}  // namespace

CaptureService& defaultCaptureService() {
  return usesWayland() ? wayland::sharedCaptureService() : x11::sharedCaptureService();
}

Result<std::vector<ListedDisplay>> listDefaultDisplays() {
  return usesWayland() ? listWaylandDisplays() : listX11Displays();
}

}  // namespace talvenor::platform
