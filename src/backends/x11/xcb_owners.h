#pragma once

// Owners for the handles only the X11 backend holds: XCB replies and errors, the connection and
// objects made on the server. Internal to the backend.

#include <xcb/xcb.h>

#include <cstdlib>
#include <memory>
#include <utility>

#include "base/scoped_handle.h"

namespace talvenor::platform::x11 {

struct FreeDeleter {
  void operator()(void* pointer) const noexcept { std::free(pointer); }
};

// An XCB reply or error, which XCB allocates with malloc.
template <class T>
using Reply = std::unique_ptr<T, FreeDeleter>;
using ErrorReply = Reply<xcb_generic_error_t>;

// Waits for the reply to `cookie`; null on an X error or a broken connection. The error, when
// the caller wants it, goes to `error`.
template <class T, class Cookie>
Reply<T> waitReply(T* (*replyFunction)(xcb_connection_t*, Cookie, xcb_generic_error_t**),
                   xcb_connection_t* connection, Cookie cookie, ErrorReply* error = nullptr) {
  xcb_generic_error_t* raw = nullptr;
  Reply<T> reply(replyFunction(connection, cookie, &raw));
  ErrorReply owned(raw);
  if (error) *error = std::move(owned);
  return reply;
}

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

// An object we made on the X server (a damage, a region), destroyed there with its owner.
template <class Id, xcb_void_cookie_t (*destroy)(xcb_connection_t*, Id)>
struct ServerObjectTraits {
  xcb_connection_t* connection = nullptr;
  static Id invalidValue() noexcept { return XCB_NONE; }
  void free(Id id) const noexcept { destroy(connection, id); }
};
template <class Id, xcb_void_cookie_t (*destroy)(xcb_connection_t*, Id)>
using ServerObject = base::ScopedHandle<Id, ServerObjectTraits<Id, destroy>>;

}  // namespace talvenor::platform::x11
