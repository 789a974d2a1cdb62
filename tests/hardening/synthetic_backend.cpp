// The synthetic service's build of the tool, which paints frames numbered from 0.

#include "backend.h"
#include "support/synthetic_tool.h"

namespace talvenor::hardening {
namespace {

class SyntheticBackend final : public Backend {
 public:
  std::string tool() const override { return TALVENOR_SYNTHETIC_TOOL; }

  std::vector<std::string> arguments(int fps, int width, int height) const override {
    return {"7", std::to_string(fps), std::to_string(width), std::to_string(height)};
  }

  std::vector<std::string> environment() const override {
    return testing::syntheticScenario("stream");
  }

  // A frame is whole when a frame number can be read from it; the number itself is dropped, so
  // gaps or repeats between frames do not show here.
  bool isWholeFrame(std::string_view frame, int width, int height) const override {
    return testing::syntheticFrameNumber(frame, static_cast<std::size_t>(width),
                                         static_cast<std::size_t>(height))
        .has_value();
  }
};

}  // namespace

const std::vector<BackendRow>& backendRows() {
  // Built on the first call and kept until the program ends, so callers may hold references to a
  // row. The start function makes a new backend on each call, owned by its caller.
  static const std::vector<BackendRow> rows = {
      {"Synthetic", [] { return std::string(); },
       [] { return std::unique_ptr<Backend>(std::make_unique<SyntheticBackend>()); }},
  };
  return rows;
}

}  // namespace talvenor::hardening
