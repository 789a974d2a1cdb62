#pragma once

// The tool built with the synthetic capture service (tests/fake/synthetic_service.cpp), as a
// child process: how to pick its scenario, and how to read back the frames it paints.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::testing {

// The environment that picks the synthetic service's `scenario` ("stream", "stop-after",
// "query-error", ...), with the error description and frame status some scenarios use.
std::vector<std::string> syntheticScenario(const std::string& scenario,
                                           const std::string& description = "",
                                           const std::string& status = "");

// The number k of the synthetic frame `frame` (width x height, packed) is, or nullopt when it is
// not one whole: frame k has luma (x + 2y + k) mod 256 and chroma (3x + y + 5k) mod 256 at
// column x, row y of its plane.
std::optional<int> syntheticFrameNumber(std::string_view frame, std::size_t width,
                                        std::size_t height);

}  // namespace talvenor::testing
