#pragma once

// Which backend serves this process, chosen once at start from the session, and the displays
// it offers as the display lister prints them.

#include <vector>

#include "base/result.h"
#include "platform/listed_display.h"

namespace talvenor::platform {

// The displays of the backend defaultCaptureService() uses, from the same function its display
// query calls.
base::Result<std::vector<ListedDisplay>> listDefaultDisplays();

}  // namespace talvenor::platform
