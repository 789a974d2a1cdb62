// The synthetic service's build of the tool: frame k has luma (x + 2y + k) mod 256 and chroma
// (3x + y + 5k) mod 256 at column x, row y of its plane.

#include <cstdint>

#include "backend.h"

namespace talvenor::hardening {
namespace {

class SyntheticBackend final : public Backend {
 public:
  std::string tool() const override { return TALVENOR_SYNTHETIC_TOOL; }

  std::vector<std::string> arguments(int fps, int width, int height) const override {
    return {"7", std::to_string(fps), std::to_string(width), std::to_string(height)};
  }

  std::vector<std::string> environment() const override { return {"TALVENOR_SYNTHETIC=stream"}; }

  bool isWholeFrame(std::string_view frame, int width, int height) const override {
    const auto w = static_cast<std::size_t>(width);
    const auto h = static_cast<std::size_t>(height);
    if (frame.size() != w * h * 3 / 2) return false;
    const auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(frame[i]); };
    const std::uint8_t k = at(0);
    for (std::size_t y = 0; y < h; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        if (at(y * w + x) != static_cast<std::uint8_t>(x + 2 * y + k)) return false;
      }
    }
    for (std::size_t y = 0; y < h / 2; ++y) {
      for (std::size_t x = 0; x < w; ++x) {
        if (at(w * h + y * w + x) != static_cast<std::uint8_t>(3 * x + y + 5 * k)) return false;
      }
    }
    return true;
  }
};

}  // namespace

std::unique_ptr<Backend> Backend::start() { return std::make_unique<SyntheticBackend>(); }

}  // namespace talvenor::hardening
