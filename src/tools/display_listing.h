#pragma once

// What talvenor-list-displays prints: its command line, and the displays in its two formats.

#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/listed_display.h"

namespace talvenor::tools {

inline constexpr std::string_view listerVersionLine = "talvenor-list-displays 1\n";
inline constexpr std::string_view invalidListerArgumentsMessage =
    "Invalid display list arguments: talvenor-list-displays [--json | --help | --version].";
inline constexpr std::string_view listerUsage =
    "Usage: talvenor-list-displays [--json | --help | --version]\n"
    "Prints the displays talvenor-screen-capture can capture, one line each:\n"
    "  <displayID> <width>x<height>+<x>+<y> <name>[ primary]\n"
    "Options:\n"
    "  --json     print a JSON array instead, one object per display with the members\n"
    "             id, name, width, height, x, y and primary\n"
    "  --help     print this help and exit\n"
    "  --version  print the version and exit\n";

enum class ListFormat { plain, json };

struct ListRequest {
  ListFormat format = ListFormat::plain;
};
struct ListerHelpRequest {};
struct ListerVersionRequest {};
struct InvalidListerArguments {};

using ListerCommandLine =
    std::variant<InvalidListerArguments, ListerHelpRequest, ListerVersionRequest, ListRequest>;

// Settles what the argument vector (program name first) asks for: nothing or "--json" lists,
// "--help" and "--version" alone ask for those; anything else is invalid.
ListerCommandLine checkListerArguments(std::span<const std::string> arguments);

// The plain format: per display "<displayID> <width>x<height>+<x>+<y> <name>", then " primary"
// for the primary one, and a line feed.
std::string plainListing(const std::vector<platform::ListedDisplay>& displays);

// The JSON format: an array, one object per line with the members id, name, width, height, x,
// y (numbers), name (the plain format's name) and primary (true or false); "[]" when empty.
std::string jsonListing(const std::vector<platform::ListedDisplay>& displays);

// `text` as a JSON string, quotes included: '"' and '\' escaped, and every control character
// (U+0000 to U+001F and DEL) as \u00XX. Other bytes pass unchanged: `text` is valid UTF-8.
std::string jsonString(std::string_view text);

}  // namespace talvenor::tools
