#pragma once

#include <string>

namespace talvenor::platform {

// An error reported by the platform. The tool shows only its description, as given.
struct Error {
  std::string localizedDescription;  // UTF-8, for the user; may be empty
};

}  // namespace talvenor::platform
