#pragma once

// The wording every backend's descriptions share: a reason made part of a sentence, the display
// named as talvenor-list-displays names it, and the two ways a stream stops.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvenor::platform {

// `text` without the full stops and blanks it ends with, to go inside a sentence. Reasons from
// libraries (strerror, D-Bus, PipeWire) may or may not end in a full stop.
std::string clause(std::string_view text);

// `value` as "0x" and lower-case hexadecimal digits, for masks and format codes; with zeros in
// front up to `minimumDigits` (1 to 8), so a four-character code shows all its bytes.
std::string hexadecimal(std::uint32_t value, int minimumDigits = 1);

// The display as the lister prints it: `the display "DP-1" (66)`, with `name` already printable
// (see printable_text.h) and the identifier in decimal.
std::string displayName(std::string_view name, std::uint32_t displayID);

// The stream's display went away: `The display "DP-1" (66) was disconnected or switched off.`
base::Error displayGone(std::string_view name, std::uint32_t displayID);

// A stream asked for a display that `server` (`The X server ":1"`, already printable) does not
// have, or no longer has: `The X server ":1" has no display 66.`
base::Error noSuchDisplay(std::string_view server, std::uint32_t displayID);

// The stream stopped for `reason` (a sentence or a clause): `<reason> while capturing the
// display "DP-1" (66).`
base::Error captureStopped(std::string_view reason, std::string_view name, std::uint32_t displayID);

}  // namespace talvenor::platform
