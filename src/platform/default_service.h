#pragma once

// Which backend serves this process, chosen once at start from the session, and the displays
// it offers as the display lister prints them.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"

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

// Exactly one of the two is meaningful: the error when it is set, else the displays.
struct [[nodiscard]] ListedDisplays {
  std::vector<ListedDisplay> displays;
  std::optional<Error> error;
};

// The displays of the backend defaultCaptureService() uses.
ListedDisplays listDefaultDisplays();

}  // namespace talvenor::platform
