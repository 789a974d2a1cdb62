// The real binary on an Xvfb server of its own, whose screen is painted in one solid colour.

#include "backend.h"
#include "x_screen.h"

namespace talvenor::hardening {
namespace {

constexpr int screenWidth = 1024;
constexpr int screenHeight = 512;

class X11Backend final : public Backend {
 public:
  explicit X11Backend(std::unique_ptr<XScreen> screen) : screen_(std::move(screen)) {}

  std::string tool() const override { return TALVENOR_TOOL; }

  std::vector<std::string> arguments(int fps, int width, int height) const override {
    return {std::to_string(screen_->displayID()), std::to_string(fps), std::to_string(width),
            std::to_string(height)};
  }

  std::vector<std::string> environment() const override {
    return {"DISPLAY=" + screen_->displayName()};
  }

  // Pictures of the screen's 2:1 shape fill the frame, so no bars break the colour.
  bool isWholeFrame(std::string_view frame, int width, int height) const override {
    return width == 2 * height && solidColourOf(frame, width, height) == 0;
  }

 private:
  std::unique_ptr<XScreen> screen_;
};

}  // namespace

std::unique_ptr<Backend> Backend::start() {
  auto screen = XScreen::start(screenWidth, screenHeight);
  if (!screen) return nullptr;
  return std::make_unique<X11Backend>(std::move(screen));
}

}  // namespace talvenor::hardening
