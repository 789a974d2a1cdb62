/*
 * Speaks XCB to an X server over a connection of its own, to find the windows that show on a
 * screen and to ask one of them to close. A caller connects first, picks a window from the listing
 * and passes its id to the close request. Queries wait for their replies one at a time, and a null
 * reply means that the window or its property is not to be had, so it is skipped or reported as
 * false.
 */
#include "shown_windows.h"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace talvenor::testing {
namespace {

// XCB allocates replies with malloc and leaves them to the caller, so they go back through free
// and not delete.
struct FreeReply {
  void operator()(void* reply) const { std::free(reply); }
};
template <typename Reply>
using ReplyPtr = std::unique_ptr<Reply, FreeReply>;

// Null when the server has no screen of that index.
xcb_screen_t* screenOf(xcb_connection_t* connection, int index) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(connection));
  for (int i = 0; it.rem > 0; ++i, xcb_screen_next(&it)) {
    if (i == index) return it.data;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<ShownWindows> ShownWindows::connect(const std::string& displayName) {
  xcb_connection_t* connection = xcb_connect(displayName.c_str(), nullptr);
  // xcb_connect returns an object even when it fails, and that object still has to be
  // disconnected.
  if (xcb_connection_has_error(connection)) {
    xcb_disconnect(connection);
    return nullptr;
  }
  return std::make_unique<ShownWindows>(connection);
}

void ShownWindows::Disconnect::operator()(xcb_connection_t* connection) const {
  xcb_disconnect(connection);
}

std::vector<ShownWindow> ShownWindows::onScreen(int screen) {
  std::vector<ShownWindow> shown;
  const xcb_screen_t* s = screenOf(connection_.get(), screen);
  if (!s) return shown;
  ReplyPtr<xcb_query_tree_reply_t> tree(
      xcb_query_tree_reply(connection_.get(), xcb_query_tree(connection_.get(), s->root), nullptr));
  if (!tree) return shown;
  const xcb_window_t* children = xcb_query_tree_children(tree.get());
  for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
    ReplyPtr<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        connection_.get(), xcb_get_window_attributes(connection_.get(), children[i]), nullptr));
    // A window can be destroyed after the tree was read; its reply is then null and the rest are
    // still listed.
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE) continue;
    ReplyPtr<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(
        connection_.get(), xcb_get_geometry(connection_.get(), children[i]), nullptr));
    if (!geometry) continue;
    shown.push_back({children[i], geometry->x, geometry->y, geometry->width, geometry->height});
  }
  return shown;
}

std::uint32_t ShownWindows::atom(const char* name) {
  ReplyPtr<xcb_intern_atom_reply_t> reply(
      xcb_intern_atom_reply(connection_.get(),
                            xcb_intern_atom(connection_.get(), /*only_if_exists=*/0,
                                            static_cast<std::uint16_t>(std::strlen(name)), name),
                            nullptr));
  return reply ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
}

bool ShownWindows::askToClose(std::uint32_t window) {
  const xcb_atom_t protocols = atom("WM_PROTOCOLS");
  const xcb_atom_t deleteWindow = atom("WM_DELETE_WINDOW");
  ReplyPtr<xcb_get_property_reply_t> listed(xcb_get_property_reply(
      connection_.get(),
      xcb_get_property(connection_.get(), /*_delete=*/0, window, protocols, XCB_ATOM_ATOM, 0, 32),
      nullptr));
  // A window without the property answers with format 0, so it leaves here too.
  if (!listed || listed->format != 32) return false;
  const auto* atoms = static_cast<const xcb_atom_t*>(xcb_get_property_value(listed.get()));
  // The length is in bytes and an atom takes four: 8 bytes are two atoms.
  const int count = xcb_get_property_value_length(listed.get()) / 4;
  bool takesIt = false;
  for (int i = 0; i < count; ++i) takesIt = takesIt || atoms[i] == deleteWindow;
  if (!takesIt) return false;

  xcb_client_message_event_t message{};
  message.response_type = XCB_CLIENT_MESSAGE;
  message.format = 32;
  message.window = window;
  message.type = protocols;
  message.data.data32[0] = deleteWindow;
  message.data.data32[1] = XCB_CURRENT_TIME;
  // With an empty event mask the server delivers the event to the client that created the window.
  xcb_send_event(connection_.get(), /*propagate=*/0, window, XCB_EVENT_MASK_NO_EVENT,
                 reinterpret_cast<const char*>(&message));
  // The event is only queued until this flush; true means it was sent, not that the window closed.
  return xcb_flush(connection_.get()) > 0;
}

}  // namespace talvenor::testing
