#include "backends/x11/screen_grabber.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <xcb/shm.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/check.h"
#include "platform/descriptions.h"

namespace talvenor::platform::x11 {

using base::Error;
using base::Mapping;
using base::okStatus;
using base::Result;
using base::ScopedHandle;
using base::Status;
using base::UniqueFd;
using frames::RowSet;
using frames::RowSpan;

namespace {

constexpr std::uint8_t badMatch = 8;

const xcb_screen_t* screenOfRoot(xcb_connection_t* connection, xcb_window_t root) {
  for (auto it = xcb_setup_roots_iterator(xcb_get_setup(connection)); it.rem;
       xcb_screen_next(&it)) {
    if (it.data->root == root) return it.data;
  }
  return nullptr;
}

const xcb_visualtype_t* visualOf(const xcb_screen_t& screen) {
  for (auto depths = xcb_screen_allowed_depths_iterator(&screen); depths.rem;
       xcb_depth_next(&depths)) {
    for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
         xcb_visualtype_next(&visuals)) {
      if (visuals.data->visual_id == screen.root_visual) return visuals.data;
    }
  }
  return nullptr;
}

const char* visualClassName(std::uint8_t visualClass) {
  switch (visualClass) {
    case XCB_VISUAL_CLASS_STATIC_GRAY:
      return "StaticGray";
    case XCB_VISUAL_CLASS_GRAY_SCALE:
      return "GrayScale";
    case XCB_VISUAL_CLASS_STATIC_COLOR:
      return "StaticColor";
    case XCB_VISUAL_CLASS_PSEUDO_COLOR:
      return "PseudoColor";
    case XCB_VISUAL_CLASS_TRUE_COLOR:
      return "TrueColor";
    case XCB_VISUAL_CLASS_DIRECT_COLOR:
      return "DirectColor";
    default:
      return "an unknown visual class";
  }
}

// The converter reads B, G, R, X bytes; anything else would come out in the wrong colours.
Status checkPixelFormat(xcb_connection_t* connection, xcb_window_t root) {
  const xcb_setup_t* setup = xcb_get_setup(connection);
  const xcb_screen_t* screen = screenOfRoot(connection, root);
  if (!screen) return Error{"The X server has no screen with that root window."};
  int bitsPerPixel = 0;
  int scanlinePad = 0;
  for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
    if (it.data->depth == screen->root_depth) {
      bitsPerPixel = it.data->bits_per_pixel;
      scanlinePad = it.data->scanline_pad;
    }
  }
  const xcb_visualtype_t* visual = visualOf(*screen);
  const bool lsbFirst = setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST;
  const bool bgrx = lsbFirst && bitsPerPixel == 32 && scanlinePad == 32 && visual &&
                    visual->red_mask == 0xff0000 && visual->green_mask == 0x00ff00 &&
                    visual->blue_mask == 0x0000ff;
  if (bgrx) return okStatus();
  // What was found, in the terms of the server's own description (xdpyinfo), then what is needed.
  std::string found = "depth " + std::to_string(screen->root_depth) + ", " +
                      std::to_string(bitsPerPixel) + " bits a pixel";
  if (scanlinePad != 32) found += " padded to " + std::to_string(scanlinePad) + " bits a row";
  if (!visual) {
    found += ", no root visual";
  } else {
    found += std::string(", ") + visualClassName(visual->_class);
    if (visual->_class == XCB_VISUAL_CLASS_TRUE_COLOR ||
        visual->_class == XCB_VISUAL_CLASS_DIRECT_COLOR) {
      found += " (red " + hexadecimal(visual->red_mask) + ", green " +
               hexadecimal(visual->green_mask) + ", blue " + hexadecimal(visual->blue_mask) + ")";
    }
  }
  found += lsbFirst ? ", least significant byte first" : ", most significant byte first";
  return Error{"Screen capture does not support the pixel format of this X screen: " + found +
               ". It needs 24-bit colour (red 0xff0000, green 0xff00, blue 0xff) in 32-bit "
               "pixels, least significant byte first."};
}

// A segment attached on the server's side; detached when we are done with it, at once, so the
// server lets go of the memory.
struct ServerAttachmentTraits {
  xcb_connection_t* connection = nullptr;
  static xcb_shm_seg_t invalidValue() noexcept { return XCB_NONE; }
  void free(xcb_shm_seg_t segment) const noexcept {
    xcb_shm_detach(connection, segment);
    xcb_flush(connection);
  }
};
using ServerAttachment = ScopedHandle<xcb_shm_seg_t, ServerAttachmentTraits>;

// A System V segment's identifier, until it is marked for removal: once marked, the segment goes
// when the last process detaches, even after a crash.
struct SysVSegmentIdTraits {
  static int invalidValue() noexcept { return -1; }
  static void free(int id) noexcept { ::shmctl(id, IPC_RMID, nullptr); }
};
using SysVSegmentId = ScopedHandle<int, SysVSegmentIdTraits>;

// Our attachment of a System V segment; invalid as shmat's failure is.
struct SysVAttachmentTraits {
  // NOLINTNEXTLINE(performance-no-int-to-ptr): shmat's failure value
  static void* invalidValue() noexcept { return reinterpret_cast<void*>(-1); }
  static void free(void* address) noexcept { ::shmdt(address); }
};
using SysVAttachment = ScopedHandle<void*, SysVAttachmentTraits>;

}  // namespace

// Members in this order so the server detaches before our own mapping goes.
struct detail::SharedSegment {
  Mapping mapping;      // sharedFd
  SysVAttachment sysv;  // sharedSysV
  ServerAttachment attachment;
  std::uint8_t* data = nullptr;
};

namespace {

std::unique_ptr<detail::SharedSegment> createFdSegment(xcb_connection_t* connection,
                                                       std::size_t size) {
  auto segment = std::make_unique<detail::SharedSegment>();
  const xcb_shm_seg_t id = xcb_generate_id(connection);
  auto reply = waitReply(xcb_shm_create_segment_reply, connection,
                         xcb_shm_create_segment(connection, id, static_cast<std::uint32_t>(size),
                                                /*read_only=*/0));
  if (!reply) return nullptr;
  segment->attachment = ServerAttachment(id, {connection});
  // Every descriptor the reply brought is ours to close, however many there are.
  std::vector<UniqueFd> fds;
  fds.reserve(static_cast<std::size_t>(reply->nfd));
  const int* received = xcb_shm_create_segment_reply_fds(connection, reply.get());
  for (int i = 0; i < reply->nfd; ++i) fds.emplace_back(received[i]);
  if (fds.size() != 1) return nullptr;
  // Writable: the cursor is blended into the picture in place.
  void* address = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fds[0].get(), 0);
  if (address == MAP_FAILED) return nullptr;
  segment->mapping = Mapping({address, size});
  segment->data = static_cast<std::uint8_t*>(address);
  return segment;
}

std::unique_ptr<detail::SharedSegment> createSysVSegment(xcb_connection_t* connection,
                                                         std::size_t size) {
  auto segment = std::make_unique<detail::SharedSegment>();
  SysVSegmentId id(::shmget(IPC_PRIVATE, size, IPC_CREAT | 0600));
  if (!id.valid()) return nullptr;
  segment->sysv = SysVAttachment(::shmat(id.get(), nullptr, 0));
  if (!segment->sysv.valid()) return nullptr;
  // Marked before the server is asked to attach it, so that however this process ends from
  // here on, the segment goes with the last detach. Linux still lets the server attach a
  // segment so marked, by the identifier kept for that.
  const auto shmid = static_cast<std::uint32_t>(id.get());
  id.reset();
  const xcb_shm_seg_t xid = xcb_generate_id(connection);
  const ErrorReply error(
      xcb_request_check(connection, xcb_shm_attach_checked(connection, xid, shmid,
                                                           /*read_only=*/0)));
  if (error) return nullptr;  // e.g. a remote server, which cannot see our memory
  segment->attachment = ServerAttachment(xid, {connection});
  segment->data = static_cast<std::uint8_t*>(segment->sysv.get());
  return segment;
}

struct ShmSupport {
  bool present = false;
  bool fdPassing = false;  // MIT-SHM 1.2
};

ShmSupport queryShm(xcb_connection_t* connection) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, &xcb_shm_id);
  if (!extension || !extension->present) return {};
  auto version =
      waitReply(xcb_shm_query_version_reply, connection, xcb_shm_query_version(connection));
  if (!version) return {};
  const bool fd =
      version->major_version > 1 || (version->major_version == 1 && version->minor_version >= 2);
  return {.present = true, .fdPassing = fd};
}

}  // namespace

ScreenGrabber::ScreenGrabber(Key, xcb_connection_t* connection, xcb_window_t root,
                             std::uint16_t width, std::uint16_t height)
    : connection_(connection), root_(root), width_(width), height_(height) {}

ScreenGrabber::~ScreenGrabber() = default;

Result<std::unique_ptr<ScreenGrabber>> ScreenGrabber::create(xcb_connection_t* connection,
                                                             xcb_window_t root, std::uint16_t width,
                                                             std::uint16_t height,
                                                             GrabMethod method) {
  if (Status format = checkPixelFormat(connection, root); !format.ok()) {
    return std::move(format).error();
  }
  auto grabber = std::make_unique<ScreenGrabber>(Key{}, connection, root, width, height);
  const std::size_t size = grabber->stride() * std::max<std::size_t>(height, 1);
  // A segment's size is 32 bits in the protocol: enough for 32767x32767 at most, so a larger
  // picture would come through the socket.
  const bool fits = size <= std::numeric_limits<std::uint32_t>::max();
  const ShmSupport shm =
      method == GrabMethod::getImage || !fits ? ShmSupport{} : queryShm(connection);
  if (shm.fdPassing && method == GrabMethod::automatic) {
    grabber->segment_ = createFdSegment(connection, size);
    if (grabber->segment_) grabber->transport_ = GrabTransport::sharedFd;
  }
  if (!grabber->segment_ && shm.present) {
    grabber->segment_ = createSysVSegment(connection, size);
    if (grabber->segment_) grabber->transport_ = GrabTransport::sharedSysV;
  }
  if (!grabber->segment_) grabber->transport_ = GrabTransport::getImage;
  return grabber;
}

std::uint8_t* ScreenGrabber::grab(std::int16_t x, std::int16_t y) {
  if (segment_) {
    switch (grabShared(x, y)) {
      case Outcome::whole:
        return segment_->data;
      case Outcome::refused:
        return nullptr;
      case Outcome::segmentUnusable:
        // The server took the segment but cannot fill it: carry on through the socket.
        segment_.reset();
        transport_ = GrabTransport::getImage;
        break;
    }
  }
  return grabImage(x, y);
}

ScreenGrabber::Outcome ScreenGrabber::grabShared(std::int16_t x, std::int16_t y) {
  ErrorReply error;
  const auto reply =
      waitReply(xcb_shm_get_image_reply, connection_, requestRows(x, y, 0, height_), &error);
  if (reply) return Outcome::whole;
  if (error && error->error_code != badMatch) return Outcome::segmentUnusable;
  return Outcome::refused;
}

const std::uint8_t* ScreenGrabber::picture() const {
  TALVENOR_CHECK(keepsPicture());
  return segment_->data;
}

bool ScreenGrabber::grabRows(std::int16_t x, std::int16_t y, const RowSet& rows) {
  TALVENOR_CHECK(keepsPicture());
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  cookies.reserve(rows.spans().size());
  for (const RowSpan& span : rows.spans()) {
    cookies.push_back(requestRows(x, y, span.first, span.end - span.first));
  }
  bool whole = true;
  for (const xcb_shm_get_image_cookie_t& cookie : cookies) {
    // Every reply is taken, so none is left behind for XCB to hold.
    if (!waitReply(xcb_shm_get_image_reply, connection_, cookie)) whole = false;
  }
  return whole;
}

xcb_shm_get_image_cookie_t ScreenGrabber::requestRows(std::int16_t x, std::int16_t y, int firstRow,
                                                      int rowCount) {
  return xcb_shm_get_image(
      connection_, root_, x, static_cast<std::int16_t>(y + firstRow), width_,
      static_cast<std::uint16_t>(rowCount), /*plane_mask=*/~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
      segment_->attachment.get(),
      static_cast<std::uint32_t>(stride() * static_cast<std::size_t>(firstRow)));
}

std::uint8_t* ScreenGrabber::grabImage(std::int16_t x, std::int16_t y) {
  image_.reset();  // before the next one arrives: a large picture is large twice otherwise
  auto image = waitReply(xcb_get_image_reply, connection_,
                         xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root_, x, y, width_,
                                       height_, /*plane_mask=*/~0u));
  if (!image) return nullptr;
  if (static_cast<std::size_t>(xcb_get_image_data_length(image.get())) < stride() * height_) {
    return nullptr;
  }
  image_ = std::move(image);
  return xcb_get_image_data(image_.get());
}

}  // namespace talvenor::platform::x11
