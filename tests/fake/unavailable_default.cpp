// The tool as a build without any backend makes it: every session gets the service that offers
// nothing.

#include "backends/unavailable/unavailable_service.h"
#include "platform/capture_service.h"

namespace talvenor::platform {

CaptureService& defaultCaptureService() { return unavailable::sharedCaptureService(); }

}  // namespace talvenor::platform
