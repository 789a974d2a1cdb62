#pragma once

// How the X11 backend reads frames from the server, and a service that starts lower down its
// list, for tests and diagnosis. Internal to the backend.

#include <memory>
#include <optional>
#include <string>

#include "platform/capture_service.h"

namespace talvenor::platform::x11 {

// `automatic` is the service's own choice: a MIT-SHM segment passed as a file descriptor, else a
// System V segment, else GetImage replies (a remote server). The others start lower down that
// list.
enum class GrabMethod { automatic, systemVSharedMemory, getImage };

// As makeCaptureService (x11_capture_service.h), reading frames by `method`.
std::unique_ptr<CaptureService> makeCaptureService(std::optional<std::string> displayName,
                                                   GrabMethod method);

}  // namespace talvenor::platform::x11
