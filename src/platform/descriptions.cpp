/*
 * Joins fixed wording with names, numbers and reasons; displayGone and captureStopped both take
 * the display's wording from displayName.
 */
#include "platform/descriptions.h"

#include <cstdio>

namespace talvenor::platform {

using base::Error;

std::string clause(std::string_view text) {
  const std::size_t end = text.find_last_not_of(". \t");
  // npos, for text that is empty or only stops and blanks, gives an empty string.
  return std::string(end == std::string_view::npos ? std::string_view() : text.substr(0, end + 1));
}

std::string hexadecimal(std::uint32_t value, int minimumDigits) {
  // "0x", eight digits and the terminator need 11 bytes.
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", minimumDigits, value);
  return text;
}

std::string displayName(std::string_view name, std::uint32_t displayID) {
  return "the display \"" + std::string(name) + "\" (" + std::to_string(displayID) + ")";
}

Error noSuchDisplay(std::string_view server, std::uint32_t displayID) {
  return Error{std::string(server) + " has no display " + std::to_string(displayID) + "."};
}

Error displayGone(std::string_view name, std::uint32_t displayID) {
  // Capitalised for the start of the sentence; the rest as displayName words it.
  std::string named = displayName(name, displayID);
  // displayName starts with a literal "the", so front() exists and is its 't'.
  named.front() = 'T';
  return Error{named + " was disconnected or switched off."};
}

Error captureStopped(std::string_view reason, std::string_view name, std::uint32_t displayID) {
  // A reason "Timed out." becomes "Timed out while capturing the display", with one full stop at
  // the end.
  return Error{clause(reason) + " while capturing " + displayName(name, displayID) + "."};
}

}  // namespace talvenor::platform
