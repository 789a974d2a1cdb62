#pragma once

// The capture service on an X server, through XCB.

#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"

namespace talvenor::platform::x11 {

// How frames are read from the server. `automatic` is the service's own choice: a MIT-SHM
// segment passed as a file descriptor, else a System V segment, else GetImage replies (a
// remote server). The others start lower down that list, for tests and diagnosis.
enum class GrabMethod { automatic, systemVSharedMemory, getImage };

// A service on the X server `displayName`, e.g. ":1"; nullopt leaves the choice to libxcb,
// which takes DISPLAY. Nothing is contacted until the service is asked for something: each
// display query and each stream opens a connection of its own.
std::unique_ptr<CaptureService> makeCaptureService(std::optional<std::string> displayName,
                                                   GrabMethod method = GrabMethod::automatic);

}  // namespace talvenor::platform::x11
