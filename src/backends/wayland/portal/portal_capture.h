#pragma once

// A capture stream of one monitor through the desktop portal's screen cast and PipeWire, for
// Wayland desktops whose compositor copies no screens for its clients (GNOME, KDE). The
// portal's dialog is the permission; its grant is kept per display, so it is asked once.

#include <memory>

#include "backends/wayland/connection.h"
#include "platform/capture_service.h"

namespace talvenor::platform::portal {

// A stream of the output `filter` names on the compositor at `location`, through the portal on
// the session bus.
std::unique_ptr<Stream> makeStream(const wayland::SocketLocation& location,
                                   const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate);

}  // namespace talvenor::platform::portal
