#pragma once

// A capture service that offers nothing, for sessions the build has no backend for.

#include "platform/capture_service.h"

namespace talvenor::platform::unavailable {

// Every query and every stream of it fails with `reason()`.
CaptureService& sharedCaptureService();

// Why nothing can be captured.
base::Error reason();

}  // namespace talvenor::platform::unavailable
