#include "x_screen.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>

#include "backends/x11/display_list.h"
#include "capture_harness.h"
#include "support/tool_contract.h"

namespace talvenor::hardening {

using testing::Rgb;

const std::vector<Rgb>& palette() {
  static const std::vector<Rgb> colours = {
      {200, 40, 40}, {40, 200, 40}, {40, 40, 200}, {128, 128, 128}, {230, 220, 60}};
  return colours;
}

std::optional<std::size_t> solidColourOf(std::string_view frame, int width, int height) {
  const auto lumaBytes = static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  if (frame.size() != testing::contract::frameBytes(static_cast<std::size_t>(width),
                                                    static_cast<std::size_t>(height))) {
    return std::nullopt;
  }
  const auto near = [](char sample, int value) {
    return std::abs(static_cast<std::uint8_t>(sample) - value) <= 1;
  };
  for (std::size_t index = 0; index < palette().size(); ++index) {
    const testing::Ycbcr expected = testing::bt709VideoRange(palette()[index]);
    bool solid = true;
    for (std::size_t i = 0; solid && i < lumaBytes; ++i) solid = near(frame[i], expected.y);
    for (std::size_t i = lumaBytes; solid && i < frame.size(); i += 2) {
      solid = near(frame[i], expected.cb) && near(frame[i + 1], expected.cr);
    }
    if (solid) return index;
  }
  return std::nullopt;
}

std::unique_ptr<XScreen> XScreen::start(int width, int height) {
  // The tool's DISPLAY is the one the test gives it, not one this process inherited.
  ::unsetenv("DISPLAY");
  std::string failure;
  auto server = testing::XvfbServer::start(
      {.screens = {std::to_string(width) + "x" + std::to_string(height) + "x24"}}, &failure);
  if (!server) {
    ADD_FAILURE() << failure;
    return nullptr;
  }
  // The painting client connects first and stays: an X server resets when its last client
  // leaves, and refuses connections while it does.
  auto client = testing::XClient::connect(server->displayName());
  if (!client) {
    ADD_FAILURE() << "cannot paint the new server";
    return nullptr;
  }
  const auto listed = platform::x11::listDisplays(server->displayName());
  if (!listed.ok() || listed->empty()) {
    ADD_FAILURE() << "the new server offers no display";
    return nullptr;
  }
  auto screen =
      std::make_unique<XScreen>(std::move(server), std::move(client), listed->front().displayID);
  screen->fill(0);
  return screen;
}

XScreen::XScreen(std::unique_ptr<testing::XvfbServer> server,
                 std::unique_ptr<testing::XClient> client, std::uint32_t displayID)
    : server_(std::move(server)), displayID_(displayID), client_(std::move(client)) {}

XScreen::~XScreen() { stopChanging(); }

void XScreen::fill(std::size_t index) { client_->fillRoot(0, palette()[index % palette().size()]); }

void XScreen::keepChanging(double rate) {
  stopChanging();
  stop_ = false;
  painter_ = std::thread([this, rate, name = displayName()] {
    // A paint just after the server is killed writes to its closed socket: that is EPIPE for this
    // thread, not a SIGPIPE that ends the whole test program.
    sigset_t brokenPipe;
    sigemptyset(&brokenPipe);
    sigaddset(&brokenPipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &brokenPipe, nullptr);
    const auto client = testing::XClient::connect(name);
    if (!client) return;
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(1.0 / rate));
    auto next = std::chrono::steady_clock::now();
    // On a server that has gone, each paint fails at once; the loop still keeps its pace.
    for (std::size_t k = 1; !stop_; ++k) {
      client->fillRoot(0, palette()[k % palette().size()]);
      next += period;
      std::this_thread::sleep_until(next);
    }
  });
}

void XScreen::kill() { server_->kill(); }

void XScreen::stopChanging() {
  stop_ = true;
  if (painter_.joinable()) painter_.join();
}

}  // namespace talvenor::hardening
