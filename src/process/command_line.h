#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace talvenor {

inline constexpr std::string_view versionLine = "talvenor-screen-capture 1\n";
inline constexpr std::string_view invalidArgumentsMessage = "Invalid screen capture arguments.";

// What the parent asked to capture. Every value has been checked.
struct CaptureRequest {
  std::uint32_t displayID = 0;
  std::int64_t fps = 0;     // 30 or 60
  std::int64_t width = 0;   // even, 2 to 8192
  std::int64_t height = 0;  // even, 2 to 8192; width * height * 3 / 2 <= 64 MiB
};

struct VersionRequest {};
struct InvalidArguments {};

using CommandLine = std::variant<InvalidArguments, VersionRequest, CaptureRequest>;

// Settles what the argument vector (program name first) asks for.
CommandLine checkArguments(std::span<const std::string> arguments);

// A decimal integer of type T: an optional sign, then ASCII digits only (leading zeros allowed),
// in range without clamping. No blanks, locale or base rules, unlike strtol and std::stoi.
template <class T>
std::optional<T> parseDecimal(std::string_view text);

extern template std::optional<std::uint32_t> parseDecimal<std::uint32_t>(std::string_view);
extern template std::optional<std::int64_t> parseDecimal<std::int64_t>(std::string_view);

}  // namespace talvenor
