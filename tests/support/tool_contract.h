#pragma once

// What the parent sees of the tool, written out once for every test: its messages, its version
// line and the size of a frame on the pipe. Spelled out here from the tool's promises, never
// taken from the production constants, so that a wrong constant fails the tests.

#include <cstddef>
#include <string>
#include <string_view>

namespace talvenor::testing::contract {

inline const std::string versionLine = "talvenor-screen-capture 1\n";
inline const std::string invalidArguments = "Invalid screen capture arguments.\n";
inline const std::string displayMissing = "The selected monitor is no longer available.\n";
inline const std::string unsupportedStatus =
    "Screen sharing returned an unsupported frame status.\n";
inline const std::string interrupted =
    "Screen sharing was interrupted. Captured footage is preserved.\n";
inline const std::string unexpectedFormat =
    "Screen capture returned an unexpected frame format. Choose the monitor again.\n";
inline const std::string badPlanes = "Screen capture returned invalid plane dimensions.\n";

// The composite messages: a fixed prefix, the platform's description, one line feed.
inline const std::string permissionPrefix =
    "Allow Talvenor screen recording in System Settings, then retry. ";
inline const std::string stoppedPrefix = "Screen capture stopped: ";

inline std::string permissionDenied(std::string_view description) {
  return permissionPrefix + std::string(description) + "\n";
}
inline std::string streamStopped(std::string_view description) {
  return stoppedPrefix + std::string(description) + "\n";
}

// True when `err` is one stop line with any description: the prefix, then one line feed at the
// very end and none before it.
inline bool isStopLine(std::string_view err) {
  return err.starts_with(stoppedPrefix) && err.find('\n') == err.size() - 1;
}

// One frame on the pipe: the luma plane, then the interleaved chroma plane at half height.
constexpr std::size_t frameBytes(std::size_t width, std::size_t height) {
  return width * height * 3 / 2;
}

// A death-test pattern that matches exactly `text` as the whole of standard error.
inline std::string wholeStderr(std::string_view text) {
  std::string pattern = "^";
  for (const char c : text) {
    if (std::string_view("\\.^$|()[]{}*+?").find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  return pattern + "$";
}

}  // namespace talvenor::testing::contract
