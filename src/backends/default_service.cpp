// The choice of backend, made once per process at its first use.
//
// A Wayland session (WAYLAND_DISPLAY set, or XDG_SESSION_TYPE=wayland) gets the Wayland service,
// which captures through wlr-screencopy where the compositor offers it and through the desktop
// portal elsewhere; any other session the X11 one. A Wayland session also sets DISPLAY for
// XWayland, which sees only XWayland's windows there: DISPLAY alone decides nothing. A session
// whose backend the build left out gets the service that offers nothing, which says so.

#include "backends/default_service.h"

#include <cstdlib>
#include <cstring>

#include "backends/unavailable/unavailable_service.h"
#include "platform/capture_service.h"
#if TALVENOR_HAS_WAYLAND
#include "backends/wayland/connection.h"
#include "backends/wayland/output_list.h"
#include "backends/wayland/wayland_capture_service.h"
#endif
#if TALVENOR_HAS_X11
#include "backends/x11/display_list.h"
#include "backends/x11/x11_capture_service.h"
#endif

namespace talvenor::platform {

using base::Result;
namespace {

bool isWaylandSession() {
  const char* display = std::getenv("WAYLAND_DISPLAY");
  const char* type = std::getenv("XDG_SESSION_TYPE");
  return (display && *display) || (type && std::strcmp(type, "wayland") == 0);
}

[[maybe_unused]] bool usesWayland() {
  static const bool chosen = isWaylandSession();
  return chosen;
}

}  // namespace

CaptureService& defaultCaptureService() {
#if TALVENOR_HAS_WAYLAND
  if (usesWayland()) return wayland::sharedCaptureService();
#endif
#if TALVENOR_HAS_X11
  if (!usesWayland()) return x11::sharedCaptureService();
#endif
  return unavailable::sharedCaptureService();
}

Result<std::vector<ListedDisplay>> listDefaultDisplays() {
#if TALVENOR_HAS_WAYLAND
  if (usesWayland()) return wayland::listedDisplays(wayland::SocketLocation::fromEnvironment());
#endif
#if TALVENOR_HAS_X11
  if (!usesWayland()) return x11::listedDisplays(std::nullopt);
#endif
  return unavailable::reason();
}

}  // namespace talvenor::platform
