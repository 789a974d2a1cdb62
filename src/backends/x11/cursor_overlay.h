#pragma once

// The pointer, drawn into captured pictures: XFixes gives its image (ARGB, alpha premultiplied)
// and position, since the server leaves it out of what it reads back.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "backends/x11/xcb_owners.h"

struct xcb_xfixes_get_cursor_image_reply_t;

namespace talvenor::platform::x11 {

class CursorOverlay {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Null when the server has no XFixes 2 or newer: the pictures then go without the pointer.
  static std::unique_ptr<CursorOverlay> create(xcb_connection_t* connection);
  explicit CursorOverlay(Key, xcb_connection_t* connection) : connection_(connection) {}

  // Fetches the pointer's image and position; true when either changed since the last call.
  bool refresh();

  // Blends the pointer into `bgrx`, a picture of `width` x `height` whose top-left corner is at
  // (x, y) on the root window.
  void drawInto(std::uint8_t* bgrx, std::size_t stride, std::int32_t x, std::int32_t y,
                std::uint32_t width, std::uint32_t height) const;

 private:
  xcb_connection_t* connection_;
  Reply<xcb_xfixes_get_cursor_image_reply_t> image_;
};

}  // namespace talvenor::platform::x11
