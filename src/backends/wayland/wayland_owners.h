#pragma once

// Owners for the Wayland handles the backend holds: the display connection and every proxy.
// Internal to the backend.

#include <wayland-client.h>

#include <memory>

#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "xdg-output-unstable-v1-client-protocol.h"

namespace talvenor::platform::wayland {

// How a handle of type T is given back. A specialisation per type; a protocol's own file may add
// more (the tests add the xdg-shell ones).
template <class T>
struct ProxyTraits;

template <class T>
struct ProxyDeleter {
  void operator()(T* handle) const noexcept { ProxyTraits<T>::release(handle); }
};

// A handle owned alone. Proxies must be released before the display they came from: declare a
// Owned<wl_display> before the proxies that use it.
template <class T>
using Owned = std::unique_ptr<T, ProxyDeleter<T>>;

template <>
struct ProxyTraits<wl_display> {
  static void release(wl_display* display) noexcept { wl_display_disconnect(display); }
};
template <>
struct ProxyTraits<wl_registry> {
  static void release(wl_registry* registry) noexcept { wl_registry_destroy(registry); }
};
template <>
struct ProxyTraits<wl_callback> {
  static void release(wl_callback* callback) noexcept { wl_callback_destroy(callback); }
};
template <>
struct ProxyTraits<wl_output> {
  // From version 3 on the compositor is told, so it can free its side too.
  static void release(wl_output* output) noexcept {
    if (wl_output_get_version(output) >= WL_OUTPUT_RELEASE_SINCE_VERSION) {
      wl_output_release(output);
    } else {
      wl_output_destroy(output);
    }
  }
};
template <>
struct ProxyTraits<wl_shm> {
  static void release(wl_shm* shm) noexcept { wl_shm_destroy(shm); }
};
template <>
struct ProxyTraits<wl_shm_pool> {
  static void release(wl_shm_pool* pool) noexcept { wl_shm_pool_destroy(pool); }
};
template <>
struct ProxyTraits<wl_buffer> {
  static void release(wl_buffer* buffer) noexcept { wl_buffer_destroy(buffer); }
};
template <>
struct ProxyTraits<wl_compositor> {
  static void release(wl_compositor* compositor) noexcept { wl_compositor_destroy(compositor); }
};
template <>
struct ProxyTraits<wl_surface> {
  static void release(wl_surface* surface) noexcept { wl_surface_destroy(surface); }
};
template <>
struct ProxyTraits<zxdg_output_manager_v1> {
  static void release(zxdg_output_manager_v1* manager) noexcept {
    zxdg_output_manager_v1_destroy(manager);
  }
};
template <>
struct ProxyTraits<zxdg_output_v1> {
  static void release(zxdg_output_v1* output) noexcept { zxdg_output_v1_destroy(output); }
};
template <>
struct ProxyTraits<zwlr_screencopy_manager_v1> {
  static void release(zwlr_screencopy_manager_v1* manager) noexcept {
    zwlr_screencopy_manager_v1_destroy(manager);
  }
};
template <>
struct ProxyTraits<zwlr_screencopy_frame_v1> {
  static void release(zwlr_screencopy_frame_v1* frame) noexcept {
    zwlr_screencopy_frame_v1_destroy(frame);
  }
};

}  // namespace talvenor::platform::wayland
