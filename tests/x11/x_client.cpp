/*
 * Drives an X server through one xcb connection: paints on a root window, reads its pixels back,
 * shows windows, moves the pointer and changes the RandR layout. The connection opened at the
 * start is shared by the methods and closed with the object. Methods that send requests return
 * only once the server has handled them, either because they wait for a reply or an error check,
 * or because they end in sync(). A caller can therefore rely on the change being in place when the
 * call returns. Methods returning bool report a refusal; the void ones drop protocol errors.
 */
#include "x_client.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace talvenor::testing {
namespace {

// Walks the setup data the server sent at connection time, so it costs no round trip. An index
// past the last screen gives null: with one screen, index 1 steps once, leaves rem at 0 and
// returns null.
const xcb_screen_t* screenAt(xcb_connection_t* connection, int index) {
  auto it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; i < index && it.rem; ++i) xcb_screen_next(&it);
  return it.rem ? it.data : nullptr;
}

// For example, red 255, green 128, blue 0 gives 0xFF8000.
std::uint32_t pixelOf(Rgb colour) {
  // TrueColor, 24 bits: red in the high byte, blue in the low one.
  return (std::uint32_t{colour.r} << 16) | (std::uint32_t{colour.g} << 8) | colour.b;
}

// The cookie must come from a _checked request; for others the error would go to the event queue
// instead. Waits for the server's verdict, and true means it raised no error.
bool checked(xcb_connection_t* connection, xcb_void_cookie_t cookie) {
  xcb_generic_error_t* error = xcb_request_check(connection, cookie);
  std::free(error);
  return error == nullptr;
}

}  // namespace

std::unique_ptr<XClient> XClient::connect(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
  // xcb_connect returns a connection object even when it fails, so failure shows only here, and
  // the failed object still has to be disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  // RandR answers as its oldest version to a client that has not said which it speaks.
  std::free(xcb_randr_query_version_reply(connection, xcb_randr_query_version(connection, 1, 6),
                                          nullptr));
  // The client owns the connection from here on and disconnects it in its destructor.
  return std::make_unique<XClient>(connection);
}

XClient::XClient(xcb_connection_t* connection) : connection_(connection) {}

XClient::~XClient() { xcb_disconnect(connection_); }

std::uint32_t XClient::root(int screen) const { return screenAt(connection_, screen)->root; }

void XClient::fillRoot(int screen, Rgb colour) {
  const xcb_window_t window = root(screen);
  const std::uint32_t pixel = pixelOf(colour);
  xcb_change_window_attributes(connection_, window, XCB_CW_BACK_PIXEL, &pixel);
  // Changing the background pixel repaints nothing by itself; the clear does. Zero width and
  // height reach to the window's far edges, so the whole root is painted.
  xcb_clear_area(connection_, 0, window, 0, 0, 0, 0);
  sync();
}

void XClient::fillRectangle(int screen, int x, int y, int width, int height, Rgb colour) {
  const xcb_window_t window = root(screen);
  const xcb_gcontext_t gc = xcb_generate_id(connection_);
  const std::uint32_t pixel = pixelOf(colour);
  // Drawn through the root's children, as a desktop's windows would be.
  const std::uint32_t values[] = {pixel, XCB_SUBWINDOW_MODE_INCLUDE_INFERIORS};
  // The values must follow the order of the mask's bits, lowest first: foreground, then subwindow
  // mode.
  xcb_create_gc(connection_, gc, window, XCB_GC_FOREGROUND | XCB_GC_SUBWINDOW_MODE, values);
  const xcb_rectangle_t rectangle{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                  static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(connection_, window, gc, 1, &rectangle);
  // Requests are handled in order, so the rectangle is already drawn when the context goes.
  xcb_free_gc(connection_, gc);
  sync();
}

// Returns the bytes in the server's own pixel layout, with all planes selected. Empty when the
// server refuses, as it does for a rectangle reaching outside the root.
std::vector<std::uint8_t> XClient::readRoot(int screen, int x, int y, int width, int height) {
  std::unique_ptr<xcb_get_image_reply_t, decltype(&std::free)> image(
      xcb_get_image_reply(
          connection_,
          xcb_get_image(connection_, XCB_IMAGE_FORMAT_Z_PIXMAP, root(screen),
                        static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                        static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), ~0u),
          nullptr),
      &std::free);
  if (!image) return {};
  const std::uint8_t* data = xcb_get_image_data(image.get());
  return {data, data + xcb_get_image_data_length(image.get())};
}

// The returned window stays up until it is destroyed or this client's connection closes, as X ends
// a client's windows with its connection by default.
std::uint32_t XClient::showWindow(int screen, int x, int y, int width, int height, Rgb colour) {
  const xcb_window_t window = xcb_generate_id(connection_);
  // Override-redirect: no window manager runs, and none should move it.
  const std::uint32_t values[] = {pixelOf(colour), 1};
  xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root(screen),
                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                    static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height), 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(connection_, window);
  sync();
  return window;
}

// A CRTC set to no mode and no outputs is disabled. Every CRTC is tried even after one fails, and
// the result is true only if all succeeded.
bool XClient::switchOutputsOff(int screen) {
  xcb_randr_get_screen_resources_current_reply_t* resources =
      xcb_randr_get_screen_resources_current_reply(
          connection_, xcb_randr_get_screen_resources_current(connection_, root(screen)), nullptr);
  if (!resources) return false;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources);
  bool done = true;
  for (int i = 0; i < resources->num_crtcs; ++i) {
    xcb_randr_set_crtc_config_reply_t* reply = xcb_randr_set_crtc_config_reply(
        connection_,
        xcb_randr_set_crtc_config(connection_, crtcs[i], XCB_CURRENT_TIME,
                                  resources->config_timestamp, 0, 0, XCB_NONE,
                                  XCB_RANDR_ROTATION_ROTATE_0, 0, nullptr),
        nullptr);
    done = done && reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
    std::free(reply);
  }
  // The crtcs array points into this reply, so it is freed only after the loop.
  std::free(resources);
  return done;
}

bool XClient::setCrtc(std::uint32_t crtc, std::uint32_t configTimestamp, int x, int y,
                      std::uint32_t mode, std::uint16_t rotation, int outputCount,
                      const std::uint32_t* outputs) {
  const std::unique_ptr<xcb_randr_set_crtc_config_reply_t, decltype(&std::free)> reply(
      xcb_randr_set_crtc_config_reply(
          connection_,
          xcb_randr_set_crtc_config(connection_, crtc, XCB_CURRENT_TIME, configTimestamp,
                                    static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                                    mode, rotation, static_cast<std::uint32_t>(outputCount),
                                    outputs),
          nullptr),
      &std::free);
  // A refusal can come as a null reply, for a protocol error, or as a reply with another status,
  // such as one for an outdated configuration timestamp.
  return reply && reply->status == XCB_RANDR_SET_CONFIG_SUCCESS;
}

// Moves the first active CRTC to x, y, keeping its outputs and rotation, and gives it a new mode
// if its size differs. False if no CRTC is active. RandR refuses a CRTC reaching outside the
// screen, so enlarge the screen first when it needs to grow.
bool XClient::placeOutput(int screen, int x, int y, int width, int height) {
  using ResourcesReply =
      std::unique_ptr<xcb_randr_get_screen_resources_current_reply_t, decltype(&std::free)>;
  const ResourcesReply resources(
      xcb_randr_get_screen_resources_current_reply(
          connection_, xcb_randr_get_screen_resources_current(connection_, root(screen)), nullptr),
      &std::free);
  if (!resources) return false;
  const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
  for (int i = 0; i < resources->num_crtcs; ++i) {
    const std::unique_ptr<xcb_randr_get_crtc_info_reply_t, decltype(&std::free)> info(
        xcb_randr_get_crtc_info_reply(
            connection_,
            xcb_randr_get_crtc_info(connection_, crtcs[i], resources->config_timestamp), nullptr),
        &std::free);
    if (!info || info->mode == XCB_NONE) continue;
    const xcb_randr_output_t* outputs = xcb_randr_get_crtc_info_outputs(info.get());
    if (info->width == width && info->height == height) {
      return setCrtc(crtcs[i], resources->config_timestamp, x, y, info->mode, info->rotation,
                     info->num_outputs, outputs);
    }
    const std::string name = std::to_string(width) + "x" + std::to_string(height) + "-test";
    xcb_randr_mode_info_t mode{};
    mode.width = static_cast<std::uint16_t>(width);
    mode.height = static_cast<std::uint16_t>(height);
    // Totals equal to the visible size leave no blanking, so the clock is simply pixels times 60
    // for 60 Hz: 1280x720 gives 55296000.
    mode.htotal = mode.width;
    mode.vtotal = mode.height;
    mode.dot_clock = static_cast<std::uint32_t>(width) * static_cast<std::uint32_t>(height) * 60;
    mode.name_len = static_cast<std::uint16_t>(name.size());
    const std::unique_ptr<xcb_randr_create_mode_reply_t, decltype(&std::free)> created(
        xcb_randr_create_mode_reply(
            connection_,
            xcb_randr_create_mode(connection_, root(screen), mode,
                                  static_cast<std::uint32_t>(name.size()), name.c_str()),
            nullptr),
        &std::free);
    if (!created) return false;
    // A CRTC accepts only a mode its outputs list, so the new mode is added to each before
    // setCrtc. These requests go unchecked; a failure shows in setCrtc's result.
    for (int o = 0; o < info->num_outputs; ++o) {
      xcb_randr_add_output_mode(connection_, outputs[o], created->mode);
    }
    return setCrtc(crtcs[i], resources->config_timestamp, x, y, created->mode, info->rotation,
                   info->num_outputs, outputs);
  }
  return false;
}

// The last two numbers are the physical size in millimetres. RandR refuses a size that cuts off an
// active CRTC, so move or shrink that one first.
bool XClient::resizeScreen(int screen, int width, int height) {
  return checked(connection_, xcb_randr_set_screen_size_checked(
                                  connection_, root(screen), static_cast<std::uint16_t>(width),
                                  static_cast<std::uint16_t>(height), 300, 200));
}

void XClient::movePointer(int screen, int x, int y) {
  // With no source window the move is unconditional, and the coordinates count from the root's
  // corner.
  xcb_warp_pointer(connection_, XCB_NONE, root(screen), 0, 0, 0, 0, static_cast<std::int16_t>(x),
                   static_cast<std::int16_t>(y));
  sync();
}

void XClient::setPrimary(int screen, std::uint32_t output) {
  xcb_randr_set_output_primary(connection_, root(screen), output);
  sync();
}

// The focus itself is not wanted. The request has a reply, and the server answers in order, so its
// arrival proves that everything sent earlier on this connection has been handled.
void XClient::sync() {
  std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
}

}  // namespace talvenor::testing
