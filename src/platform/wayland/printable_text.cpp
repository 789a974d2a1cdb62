/*
 * Escapes control bytes for one-line output; a newline, 0x0a, comes out as the four characters
 * \x0a.
 */
#include "platform/wayland/printable_text.h"

namespace talvenor::platform::wayland {

std::string printableText(std::string_view text) {
  constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // A plain char may be signed: UTF-8 bytes would then be negative and pass for control bytes
    // below.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out += digits[byte >> 4];
      out += digits[byte & 0xf];
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace talvenor::platform::wayland
