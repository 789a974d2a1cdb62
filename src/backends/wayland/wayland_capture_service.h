#pragma once

// The capture service on a wlroots compositor, through wlr-screencopy.

#include <memory>

#include "backends/wayland/connection.h"
#include "platform/capture_service.h"

namespace talvenor::platform::wayland {

// The lowest version of zwlr_screencopy_manager_v1 the service uses: copy_with_damage.
inline constexpr std::uint32_t screencopyVersion = 3;

// A service on the compositor at `location`. Nothing is contacted until the service is asked
// for something: each display query and each stream opens a connection of its own.
std::unique_ptr<CaptureService> makeCaptureService(SocketLocation location);

// The service on the compositor the environment names, for the whole process.
CaptureService& sharedCaptureService();

// Whether the compositor at `location` answers and advertises zwlr_screencopy_manager_v1 at
// screencopyVersion or later, with wl_shm.
bool offersScreencopy(const SocketLocation& location);

}  // namespace talvenor::platform::wayland
