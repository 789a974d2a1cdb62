#pragma once

// Reads a rectangle of a root window as BGRX pixels: through a shared-memory segment the server
// writes into (MIT-SHM), or, where the server cannot share memory with us (a remote server, or
// no MIT-SHM), through plain GetImage replies.
//
// The segment holds the whole picture, which stays there between reads, and each picture comes
// in one request: the server carries out a request without taking any other client's in the
// middle, so no drawing tears a picture, and nothing here ever holds the server for other
// clients to wait on. (An 8192x8192 picture is a 256 MiB segment.)

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "backends/x11/grab_method.h"
#include "backends/x11/xcb_owners.h"
#include "base/result.h"
#include "frames/row_set.h"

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
  // offers from where `method` starts the list. An error when the server's pixels are not
  // 32-bit BGRX (24-bit colour, 32 bits a pixel, least significant byte first).
  static base::Result<std::unique_ptr<ScreenGrabber>> create(xcb_connection_t* connection,
                                                             xcb_window_t root, std::uint16_t width,
                                                             std::uint16_t height,
                                                             GrabMethod method);
  ScreenGrabber(Key, xcb_connection_t* connection, xcb_window_t root, std::uint16_t width,
                std::uint16_t height);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Reads the rectangle whose top-left corner is (x, y) in one request. The picture: height()
  // rows of stride() bytes, writable (the pointer is blended into it in place), valid until the
  // next read. Null when the server refused (the rectangle no longer fits the root) or the
  // connection broke.
  [[nodiscard]] std::uint8_t* grab(std::int16_t x, std::int16_t y);

  // Whether the picture stays in the segment between reads (shared memory), so that grabRows
  // can bring parts of it up to date.
  bool keepsPicture() const { return segment_ != nullptr; }
  // The picture the reads so far left in the segment. Only where keepsPicture().
  const std::uint8_t* picture() const;
  // Reads the rows of `rows` again into the kept picture, the rest of which stays as it was;
  // one request a span, all sent at once so the server reads them back to back. Only where
  // keepsPicture(). False as for grab(); the kept picture is then unknown.
  [[nodiscard]] bool grabRows(std::int16_t x, std::int16_t y, const frames::RowSet& rows);

  std::size_t stride() const { return std::size_t{width_} * 4; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  GrabTransport transport() const { return transport_; }

 private:
  enum class Outcome { whole, refused, segmentUnusable };
  Outcome grabShared(std::int16_t x, std::int16_t y);
  std::uint8_t* grabImage(std::int16_t x, std::int16_t y);
  // Asks for rows [firstRow, firstRow + rowCount) of the rectangle, into the segment where
  // those rows of the picture go.
  xcb_shm_get_image_cookie_t requestRows(std::int16_t x, std::int16_t y, int firstRow,
                                         int rowCount);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint16_t width_;
  std::uint16_t height_;
  GrabTransport transport_ = GrabTransport::getImage;
  std::unique_ptr<detail::SharedSegment> segment_;  // the shared transports only
  Reply<xcb_get_image_reply_t> image_;              // GetImage's latest picture
};

}  // namespace talvenor::platform::x11
