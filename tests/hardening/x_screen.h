#pragma once

// A real X server for the fault and soak tests: one Xvfb screen, painted in solid colours by a
// client of the test's own, still or changing all the time.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::hardening {

// The colours the screen is painted in, in turn when it changes.
const std::vector<testing::Rgb>& palette();

// The index in palette() of the colour that every sample of `frame` (width x height, packed)
// shows, within 1 of its BT.709 video-range value; nullopt for any other picture.
std::optional<std::size_t> solidColourOf(std::string_view frame, int width, int height);

class XScreen {
 public:
  // Null, with the reason as a test failure, when the server or its display cannot be had.
  static std::unique_ptr<XScreen> start(int width, int height);
  XScreen(std::unique_ptr<testing::XvfbServer> server, std::unique_ptr<testing::XClient> client,
          std::uint32_t displayID);
  ~XScreen();
  XScreen(const XScreen&) = delete;
  XScreen& operator=(const XScreen&) = delete;

  std::string displayName() const { return server_->displayName(); }
  std::uint32_t displayID() const { return displayID_; }

  // Paints the whole screen in palette()[index]; returns once the server has done it.
  void fill(std::size_t index);
  // Repaints the whole screen `rate` times a second, each time in the next colour of the
  // palette, from a client and thread of its own, until the screen is destroyed or killed.
  void keepChanging(double rate);
  // Kills the server at once, as a crash would.
  void kill();

 private:
  void stopChanging();

  std::unique_ptr<testing::XvfbServer> server_;
  std::uint32_t displayID_;
  std::unique_ptr<testing::XClient> client_;
  std::atomic<bool> stop_{false};
  std::thread painter_;
};

}  // namespace talvenor::hardening
