/*
 * Builds the environment entries that select a scenario, and recognises a painted frame by its
 * contents: the number is taken from the first luma byte, then both planes are checked against it.
 */
#include "support/synthetic_tool.h"

#include <cstdint>

#include "support/tool_contract.h"

namespace talvenor::testing {

std::vector<std::string> syntheticScenario(const std::string& scenario,
                                           const std::string& description,
                                           const std::string& status) {
  return {"TALVENOR_SYNTHETIC=" + scenario, "TALVENOR_SYNTHETIC_DESCRIPTION=" + description,
          "TALVENOR_SYNTHETIC_STATUS=" + status};
}

std::optional<int> syntheticFrameNumber(std::string_view frame, std::size_t width,
                                        std::size_t height) {
  if (frame.size() != contract::frameBytes(width, height)) return std::nullopt;
  const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
  // At x = 0, y = 0 the luma formula leaves k alone, modulo 256, so frame 300 reads as 44.
  const std::uint8_t k = at(0);
  for (std::size_t y = 0; y < height; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      if (at(y * width + x) != static_cast<std::uint8_t>(x + 2 * y + k)) return std::nullopt;
    }
  }
  for (std::size_t y = 0; y < height / 2; ++y) {
    for (std::size_t x = 0; x < width; ++x) {
      // For k = 100, x = 10, y = 4 the sum is 534, stored as 22.
      if (at(width * height + y * width + x) !=
          static_cast<std::uint8_t>(3 * x + y + 5 * std::size_t{k})) {
        return std::nullopt;
      }
    }
  }
  return k;
}

}  // namespace talvenor::testing
