#pragma once

// Text from outside the tool (the environment, an X server) made fit for a one-line
// description.

#include <string>
#include <string_view>

namespace talvenor::base {

// `text` as one line of printable characters. Valid UTF-8 passes unchanged, whatever its script;
// what could break the line or act on a terminal is written out visibly instead: C0 controls and
// DEL as "\n", "\r", "\t" or "\x1b", C1 controls and the Unicode line, paragraph and
// bidirectional controls as "\u0085", and each byte that is not part of valid UTF-8 (overlong
// forms, surrogates, values past U+10FFFF, truncated sequences) as "\xc0". A backslash stays as
// it is: the result is for reading, not for decoding back.
std::string printableText(std::string_view text);

}  // namespace talvenor::base
