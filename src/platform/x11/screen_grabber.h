#pragma once

// Reads a rectangle of a root window as BGRX pixels: through a shared-memory segment the server
// writes into (MIT-SHM), or, where the server cannot share memory with us (a remote server, or
// no MIT-SHM), through plain GetImage replies.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <variant>

#include "platform/error.h"
#include "platform/x11/x11_capture_service.h"
#include "platform/x11/xcb_owners.h"

namespace talvenor::platform::x11 {

namespace detail {
struct SharedSegment;
}

enum class GrabTransport {
  sharedFd,    // a segment the server created and passed to us as a file descriptor
  sharedSysV,  // a System V segment we created and the server attached
  getImage,    // GetImage replies, copied through the socket
};

class ScreenGrabber {
  struct Key {
    explicit Key() = default;
  };

 public:
  // A grabber of `width` x `height` rectangles of `root`, on the first transport the server
  // offers from where `method` starts the list. An error when the server's pixels are not 32-bit
  // BGRX (24-bit colour, 32 bits a pixel, least significant byte first).
  static std::variant<std::unique_ptr<ScreenGrabber>, Error> create(xcb_connection_t* connection,
                                                                    xcb_window_t root,
                                                                    std::uint16_t width,
                                                                    std::uint16_t height,
                                                                    GrabMethod method);
  ScreenGrabber(Key, xcb_connection_t* connection, xcb_window_t root, std::uint16_t width,
                std::uint16_t height);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Reads the rectangle whose top-left corner is (x, y). Returns its pixels, `stride()` bytes a
  // row, writable and valid until the next grab or the grabber's end; null when the server
  // refused (the rectangle no longer fits the root) or the connection broke.
  std::uint8_t* grab(std::int16_t x, std::int16_t y);

  std::size_t stride() const { return std::size_t{width_} * 4; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  GrabTransport transport() const { return transport_; }

 private:
  std::uint8_t* grabShared(std::int16_t x, std::int16_t y);
  std::uint8_t* grabImage(std::int16_t x, std::int16_t y);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint16_t width_;
  std::uint16_t height_;
  GrabTransport transport_ = GrabTransport::getImage;
  std::unique_ptr<detail::SharedSegment> segment_;  // the shared transports only
  Reply<xcb_get_image_reply_t> image_;              // the last GetImage reply
};

}  // namespace talvenor::platform::x11
