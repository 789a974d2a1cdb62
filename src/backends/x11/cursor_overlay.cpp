/*
 * Holds the last pointer image and position XFixes gave and blends them into a picture of part of
 * the root window. refresh() makes a round trip and stores the reply; drawInto() works from that
 * stored reply alone, so it shows the pointer as of the last successful refresh. Before the first
 * one, it leaves the picture untouched.
 */
#include "backends/x11/cursor_overlay.h"

#include <xcb/xfixes.h>

#include <algorithm>

namespace talvenor::platform::x11 {

std::unique_ptr<CursorOverlay> CursorOverlay::create(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_xfixes_id);
  if (!extension || !extension->present) return nullptr;
  // XFixes answers nothing before a client has said which version it speaks.
  auto version = waitReply(xcb_xfixes_query_version_reply, connection,
                           xcb_xfixes_query_version(connection, 6, 0));
  if (!version || version->major_version < 2) return nullptr;
  return std::make_unique<CursorOverlay>(Key{}, connection);
}

bool CursorOverlay::refresh() {
  auto image = waitReply(xcb_xfixes_get_cursor_image_reply, connection_,
                         xcb_xfixes_get_cursor_image(connection_));
  // A failed request keeps the earlier image, so drawing goes on with the last known pointer.
  if (!image) return false;
  const bool changed = !image_ || image->x != image_->x || image->y != image_->y ||
                       image->cursor_serial != image_->cursor_serial;
  image_ = std::move(image);
  return changed;
}

void CursorOverlay::drawInto(std::uint8_t* bgrx, std::size_t stride, std::int32_t x, std::int32_t y,
                             std::uint32_t width, std::uint32_t height) const {
  if (!image_) return;
  const std::uint32_t* argb = xcb_xfixes_get_cursor_image_cursor_image(image_.get());
  // The cursor's top-left corner, in the picture.
  const std::int32_t left = image_->x - image_->xhot - x;
  const std::int32_t top = image_->y - image_->yhot - y;
  // Clips to the picture: with left = -3 the columns start at 3, which lands on picture column 0;
  // with left = 1910 in a width of 1920, a 24-pixel cursor stops at column 10. A pointer wholly
  // outside gives empty ranges.
  const std::int32_t fromRow = std::max(0, -top);
  const std::int32_t toRow =
      std::min<std::int32_t>(image_->height, static_cast<std::int32_t>(height) - top);
  const std::int32_t fromColumn = std::max(0, -left);
  const std::int32_t toColumn =
      std::min<std::int32_t>(image_->width, static_cast<std::int32_t>(width) - left);
  for (std::int32_t row = fromRow; row < toRow; ++row) {
    const std::uint32_t* source = argb + static_cast<std::size_t>(row) * image_->width;
    std::uint8_t* target = bgrx + static_cast<std::size_t>(top + row) * stride;
    for (std::int32_t column = fromColumn; column < toColumn; ++column) {
      const std::uint32_t pixel = source[column];
      const std::uint32_t alpha = pixel >> 24;
      if (alpha == 0) continue;
      std::uint8_t* out = target + static_cast<std::size_t>(left + column) * 4;
      // Premultiplied: out = cursor + picture * (1 - alpha), channel by channel (B, G, R).
      for (int channel = 0; channel < 3; ++channel) {
        const std::uint32_t cursor = (pixel >> (8 * channel)) & 0xff;
        const std::uint32_t below = out[channel];
        // Adding 127 rounds to nearest: cursor 64, alpha 128 and below 200 give 64 + 25527 / 255 =
        // 164. The cap stops a colour larger than its alpha from wrapping.
        out[channel] = static_cast<std::uint8_t>(
            std::min<std::uint32_t>(255, cursor + (below * (255 - alpha) + 127) / 255));
      }
    }
  }
}

}  // namespace talvenor::platform::x11
