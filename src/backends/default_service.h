#pragma once

// Which backend serves this process, chosen once at start from the session, and the displays
// it offers as the display lister prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace talvenor::platform {

// A display as the chosen backend describes it.
struct ListedDisplay {
  std::uint32_t displayID = 0;
  std::string name;  // printable
  std::int64_t x = 0;
  std::int64_t y = 0;
  std::int64_t width = 0;
  std::int64_t height = 0;
  bool primary = false;
};

// The displays of the backend defaultCaptureService() uses.
Result<std::vector<ListedDisplay>> listDefaultDisplays();

}  // namespace talvenor::platform
