#include "base/printable_text.h"

#include <cstdint>
#include <cstdio>

namespace talvenor::base {
namespace {

void appendEscaped(std::string& out, const char* format, unsigned value) {
  char escape[16];
  std::snprintf(escape, sizeof escape, format, value);
  out += escape;
}

// A code point that must not reach a line as itself.
bool isControl(char32_t c) {
  return c < 0x20 || c == 0x7f || (c >= 0x80 && c <= 0x9f) || c == 0x2028 ||
         c == 0x2029 ||                   // line and paragraph separators
         (c >= 0x202a && c <= 0x202e) ||  // bidirectional embeddings and overrides
         (c >= 0x2066 && c <= 0x2069);    // bidirectional isolates
}

// The length of the valid UTF-8 sequence at the start of `text` and its code point; 0 when the
// first byte does not begin one.
std::size_t decode(std::string_view text, char32_t& c) {
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(0);
  std::size_t length = 0;
  char32_t lowest = 0;
  if (lead < 0x80) {
    c = lead;
    return 1;
  }
  if (lead >= 0xc0 && lead < 0xe0) {
    length = 2, lowest = 0x80, c = lead & 0x1f;
  } else if (lead >= 0xe0 && lead < 0xf0) {
    length = 3, lowest = 0x800, c = lead & 0x0f;
  } else if (lead >= 0xf0 && lead < 0xf5) {
    length = 4, lowest = 0x10000, c = lead & 0x07;
  } else {
    return 0;  // a continuation byte, or a lead byte no code point uses
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return 0;
    c = (c << 6) | (byte(i) & 0x3f);
  }
  if (c < lowest || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  return length;
}

}  // namespace

std::string printableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  while (!text.empty()) {
    char32_t c = 0;
    const std::size_t length = decode(text, c);
    if (length == 0) {
      appendEscaped(out, "\\x%02x", static_cast<std::uint8_t>(text[0]));
      text.remove_prefix(1);
      continue;
    }
    if (!isControl(c)) {
      out.append(text.substr(0, length));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x80) {
      appendEscaped(out, "\\x%02x", static_cast<unsigned>(c));
    } else {
      appendEscaped(out, "\\u%04x", static_cast<unsigned>(c));
    }
    text.remove_prefix(length);
  }
  return out;
}

}  // namespace talvenor::base
