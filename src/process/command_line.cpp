/*
 * Turns the argument vector into a version request, a capture request or an invalid result.
 * Numbers go through parseDecimal, which gives nullopt for malformed or out-of-range text, and the
 * first failed check ends the work without saying which it was. The sides are range-checked before
 * they are multiplied, which keeps the product far inside int64_t.
 */
#include "process/command_line.h"

#include <algorithm>
#include <array>

namespace talvenor {
namespace {

constexpr std::array<std::int64_t, 2> allowedFrameRates = {30, 60};
constexpr std::uint64_t maximumSideMinusTwo = 8190;
constexpr std::uint64_t maximumFrameBytes = 67'108'864;

bool isAllowedSide(std::int64_t side) {
  // One unsigned comparison accepts exactly 2 to 8192; zero, one and negatives wrap above.
  return static_cast<std::uint64_t>(side) - 2 <= maximumSideMinusTwo;
}

}  // namespace

template <class T>
std::optional<T> parseDecimal(std::string_view text) {
  if (text.empty()) return std::nullopt;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
  }
  T value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const T digit = static_cast<T>(c - '0');
    // Checked at each step, so a long run of significant digits fails instead of wrapping,
    // while leading zeros before a small value are harmless.
    if (__builtin_mul_overflow(value, T{10}, &value)) return std::nullopt;
    // Negative numbers are built downwards, so the lowest int64_t parses although its magnitude
    // does not fit the type. For uint32_t, "-0" gives 0 and "-1" fails, as 0 - 1 overflows.
    const bool overflow = negative ? __builtin_sub_overflow(value, digit, &value)
                                   : __builtin_add_overflow(value, digit, &value);
    if (overflow) return std::nullopt;
  }
  return value;
}

// The template's body is in this file, so another type needs an instantiation here to link.
template std::optional<std::uint32_t> parseDecimal<std::uint32_t>(std::string_view);
template std::optional<std::int64_t> parseDecimal<std::int64_t>(std::string_view);

CommandLine checkArguments(std::span<const std::string> arguments) {
  if (arguments.size() == 2) {
    if (arguments[1] == "--version") return VersionRequest{};
    return InvalidArguments{};
  }
  if (arguments.size() != 5) return InvalidArguments{};

  const auto displayID = parseDecimal<std::uint32_t>(arguments[1]);
  if (!displayID) return InvalidArguments{};
  const auto fps = parseDecimal<std::int64_t>(arguments[2]);
  if (!fps || std::find(allowedFrameRates.begin(), allowedFrameRates.end(), *fps) ==
                  allowedFrameRates.end()) {
    return InvalidArguments{};
  }
  const auto width = parseDecimal<std::int64_t>(arguments[3]);
  if (!width) return InvalidArguments{};
  const auto height = parseDecimal<std::int64_t>(arguments[4]);
  if (!height) return InvalidArguments{};
  if (!isAllowedSide(*width) || !isAllowedSide(*height)) return InvalidArguments{};
  if (*width % 2 != 0 || *height % 2 != 0) return InvalidArguments{};
  const auto area = static_cast<std::uint64_t>(*width * *height);
  // Both sides are even, so the shift halves the area exactly. 8192 x 5460 needs 67,092,480 bytes
  // and passes; 8192 x 5462 needs 67,117,056 and fails.
  if (area + (area >> 1) > maximumFrameBytes) return InvalidArguments{};

  return CaptureRequest{*displayID, *fps, *width, *height};
}

}  // namespace talvenor
