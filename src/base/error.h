#pragma once

#include <string>

namespace talvenor::base {

// An error as the platform or a library reports it. The tool shows only its description, as
// given.
struct Error {
  std::string localizedDescription;  // UTF-8, for the user; may be empty
};

}  // namespace talvenor::base
