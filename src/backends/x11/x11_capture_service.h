#pragma once

// The capture service on an X server, through XCB.

#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"

namespace talvenor::platform::x11 {

// A service on the X server `displayName`, e.g. ":1"; nullopt leaves the choice to libxcb,
// which takes DISPLAY. Nothing is contacted until the service is asked for something: each
// display query and each stream opens a connection of its own.
// Frames are read through shared memory where the server offers it, else through the socket.
std::unique_ptr<CaptureService> makeCaptureService(std::optional<std::string> displayName);

// The service on the X server DISPLAY names, for the whole process.
CaptureService& sharedCaptureService();

}  // namespace talvenor::platform::x11
