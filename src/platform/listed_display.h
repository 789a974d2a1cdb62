#pragma once

// A display as a backend lists it, for talvenor-list-displays and the service's display query
// alike: each backend discovers its displays in one function, so that the identifiers the lister
// prints are the ones a capture takes.

#include <cstdint>
#include <string>
#include <vector>

#include "platform/capture_service.h"

namespace talvenor::platform {

struct ListedDisplay {
  std::uint32_t displayID = 0;
  std::string name;    // printable (printable_text.h)
  std::int64_t x = 0;  // the display's place in the backend's desktop space
  std::int64_t y = 0;
  std::int64_t width = 0;  // pixels, as a capture of it holds them
  std::int64_t height = 0;
  bool primary = false;
};

// The answer to a display query: each listed display's identifier and size, in the same order.
inline ShareableContent shareableContentOf(const std::vector<ListedDisplay>& listed) {
  ShareableContent content;
  content.displays.reserve(listed.size());
  for (const ListedDisplay& display : listed) {
    content.displays.push_back(
        {.displayID = display.displayID, .width = display.width, .height = display.height});
  }
  return content;
}

}  // namespace talvenor::platform
