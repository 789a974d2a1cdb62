#pragma once

// Text from outside (the environment, the compositor) made fit for a one-line description.
// The backend's own minimal form of the platform layer's rule, kept private to this folder.

#include <string>
#include <string_view>

namespace talvenor::platform::wayland {

// `text` as one line: each C0 control byte and DEL written out as "\xNN"; every other byte,
// UTF-8 included, passes unchanged.
std::string printableText(std::string_view text);

}  // namespace talvenor::platform::wayland
