#pragma once

// Reads a rectangle of a root window as BGRX pixels: through a shared-memory segment the server
// writes into (MIT-SHM), or, where the server cannot share memory with us (a remote server, or
// no MIT-SHM), through plain GetImage replies.
//
// Through shared memory a picture comes in bands, into a segment that holds two of them: the
// server fills one while the caller works on the other. A 4K picture then costs a quarter of
// its size in shared memory, and each band is read while it is still in the cache.

#include <xcb/shm.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <variant>

#include "platform/error.h"
#include "platform/x11/row_set.h"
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
  // Takes one band: `rowCount` rows of the rectangle from `firstRow`, `stride()` bytes a row,
  // writable, valid until the call returns.
  using BandSink = std::function<void(std::uint8_t* rows, int firstRow, int rowCount)>;

  // A grabber of `width` x `height` rectangles of `root` in bands of `bandRows` rows (the last
  // band takes what remains), on the first transport the server offers from where `method`
  // starts the list. An error when the server's pixels are not 32-bit BGRX (24-bit colour, 32
  // bits a pixel, least significant byte first).
  static std::variant<std::unique_ptr<ScreenGrabber>, Error> create(
      xcb_connection_t* connection, xcb_window_t root, std::uint16_t width, std::uint16_t height,
      int bandRows, GrabMethod method);
  ScreenGrabber(Key, xcb_connection_t* connection, xcb_window_t root, std::uint16_t width,
                std::uint16_t height, int bandRows);
  ~ScreenGrabber();
  ScreenGrabber(const ScreenGrabber&) = delete;
  ScreenGrabber& operator=(const ScreenGrabber&) = delete;

  // Reads the rectangle whose top-left corner is (x, y) and hands it to `take`, top to bottom, in
  // bands (GetImage: in one). Other clients wait while the server reads the bands of a picture,
  // so no drawing lands between two of them. False when the server refused (the rectangle no
  // longer fits the root) or the connection broke: the bands taken so far make no picture.
  bool grab(std::int16_t x, std::int16_t y, const BandSink& take);

  // Whether the segment holds the whole picture (shared memory, one band), which then stays
  // there between grabs, so that grabRows can bring parts of it up to date.
  bool keepsPicture() const { return segment_ && bandRows_ >= height_; }
  // The picture the grabs so far left in the segment: height() rows of stride() bytes. Only
  // where keepsPicture().
  const std::uint8_t* picture() const;
  // Reads the rows of `rows` again into the kept picture, the rest of which stays as it was;
  // one request a span, all sent at once so the server reads them back to back. Only where
  // keepsPicture(). False as for grab(); the kept picture is then unknown.
  bool grabRows(std::int16_t x, std::int16_t y, const RowSet& rows);

  // Whether reads go through shared memory, and how many rows one read can then take.
  bool sharesMemory() const { return segment_ != nullptr; }
  int rowsPerRead() const;
  // Reads rows [firstRow, firstRow + rowCount) in one request and hands them to `take`, for a
  // segment that does not keep the picture; rowCount at most rowsPerRead(). Shared memory only.
  // False as for grab().
  bool grabSpan(std::int16_t x, std::int16_t y, int firstRow, int rowCount, const BandSink& take);

  std::size_t stride() const { return std::size_t{width_} * 4; }
  std::uint16_t width() const { return width_; }
  std::uint16_t height() const { return height_; }
  GrabTransport transport() const { return transport_; }

 private:
  enum class Outcome { whole, refused, segmentUnusable };
  Outcome grabShared(std::int16_t x, std::int16_t y, const BandSink& take);
  bool grabImage(std::int16_t x, std::int16_t y, const BandSink& take);
  // Asks for rows [firstRow, firstRow + rowCount) of the rectangle at `offset` in the segment.
  xcb_shm_get_image_cookie_t requestRows(std::int16_t x, std::int16_t y, int firstRow, int rowCount,
                                         std::size_t offset);

  xcb_connection_t* connection_;
  xcb_window_t root_;
  std::uint16_t width_;
  std::uint16_t height_;
  int bandRows_;  // of a shared-memory grab
  GrabTransport transport_ = GrabTransport::getImage;
  std::unique_ptr<detail::SharedSegment> segment_;  // the shared transports only
};

}  // namespace talvenor::platform::x11
