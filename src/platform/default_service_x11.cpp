// The choice in a build without the Wayland backend: always the X server.

#include "platform/capture_service.h"
#include "platform/default_service.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11_listing.h"

namespace talvenor::platform {

CaptureService& defaultCaptureService() { return x11::sharedCaptureService(); }

Result<std::vector<ListedDisplay>> listDefaultDisplays() { return listX11Displays(); }

}  // namespace talvenor::platform
