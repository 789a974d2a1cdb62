/*
 * Sorts the lister's arguments into a request and renders a list of displays as plain lines or as
 * a JSON array. The functions share no state and print nothing: they return values, and the text
 * already ends in its line feed. Only the JSON path escapes display names, through jsonString.
 */
#include "tools/display_listing.h"

#include <cstdio>

namespace talvenor::tools {

ListerCommandLine checkListerArguments(std::span<const std::string> arguments) {
  // An empty vector counts as a plain listing too, so arguments[1] is read only when it exists.
  if (arguments.size() <= 1) return ListRequest{};
  if (arguments.size() > 2) return InvalidListerArguments{};
  const std::string& option = arguments[1];
  if (option == "--json") return ListRequest{.format = ListFormat::json};
  if (option == "--help") return ListerHelpRequest{};
  if (option == "--version") return ListerVersionRequest{};
  return InvalidListerArguments{};
}

std::string plainListing(const std::vector<platform::ListedDisplay>& displays) {
  std::string out;
  for (const platform::ListedDisplay& display : displays) {
    out += std::to_string(display.displayID) + " " + std::to_string(display.width) + "x" +
           std::to_string(display.height) + "+" + std::to_string(display.x) + "+" +
           std::to_string(display.y) + " " + display.name + (display.primary ? " primary" : "") +
           "\n";
  }
  return out;
}

std::string jsonListing(const std::vector<platform::ListedDisplay>& displays) {
  // Without this, an empty list would come out as brackets on two lines.
  if (displays.empty()) return "[]\n";
  std::string out = "[\n";
  for (std::size_t i = 0; i < displays.size(); ++i) {
    const platform::ListedDisplay& display = displays[i];
    // Each object but the last is followed by a comma, as JSON allows no trailing one.
    out += "  {\"id\": " + std::to_string(display.displayID) +
           ", \"name\": " + jsonString(display.name) +
           ", \"width\": " + std::to_string(display.width) +
           ", \"height\": " + std::to_string(display.height) +
           ", \"x\": " + std::to_string(display.x) + ", \"y\": " + std::to_string(display.y) +
           ", \"primary\": " + (display.primary ? "true" : "false") + "}" +
           (i + 1 < displays.size() ? ",\n" : "\n");
  }
  out += "]\n";
  return out;
}

std::string jsonString(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up are negative and would pass the test below
    // 0x20; as unsigned they are copied unchanged.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte < 0x20 || byte == 0x7f) {
      char escaped[7];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
      out += escaped;
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

}  // namespace talvenor::tools
