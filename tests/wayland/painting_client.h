#pragma once

// The tests' own Wayland client: one fullscreen xdg-shell window on a chosen output, painted in
// wl_shm buffers with a solid colour and a square, so a capture has known pixels to find.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backends/wayland/connection.h"
#include "backends/wayland/wayland_owners.h"
#include "base/scoped_handle.h"
#include "xdg-shell-client-protocol.h"

namespace talvenor::platform::wayland {

template <>
struct ProxyTraits<xdg_wm_base> {
  static void release(xdg_wm_base* base) noexcept { xdg_wm_base_destroy(base); }
};
template <>
struct ProxyTraits<xdg_surface> {
  static void release(xdg_surface* surface) noexcept { xdg_surface_destroy(surface); }
};
template <>
struct ProxyTraits<xdg_toplevel> {
  static void release(xdg_toplevel* toplevel) noexcept { xdg_toplevel_destroy(toplevel); }
};

}  // namespace talvenor::platform::wayland

namespace talvenor::testing {

namespace wl = platform::wayland;

// A wl_shm buffer in a sealed memory file, mapped for the client. Pixels are 32-bit words in
// native (little-endian) order, 0xXXRRGGBB for XRGB8888.
class ShmBuffer {
 public:
  // Null (with the reason in `failure`) when the memory or the buffer cannot be made.
  static std::unique_ptr<ShmBuffer> make(wl_shm* shm, std::uint32_t width, std::uint32_t height,
                                         std::uint32_t stride, std::uint32_t format,
                                         std::string* failure);
  ShmBuffer(base::UniqueFd fd, base::Mapping mapping, std::uint32_t width, std::uint32_t height,
            std::uint32_t stride);
  ShmBuffer(const ShmBuffer&) = delete;
  ShmBuffer& operator=(const ShmBuffer&) = delete;

  wl_buffer* buffer() const { return buffer_.get(); }
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  std::uint32_t stride() const { return stride_; }
  std::uint32_t* row(std::uint32_t y) const {
    return reinterpret_cast<std::uint32_t*>(static_cast<std::uint8_t*>(mapping_.get().address) +
                                            std::size_t{y} * stride_);
  }
  // True from a commit with it until the compositor releases it.
  bool busy = false;

 private:
  base::UniqueFd fd_;
  base::Mapping mapping_;  // before buffer_: unmapped only once the buffer is gone
  std::uint32_t width_;
  std::uint32_t height_;
  std::uint32_t stride_;
  wl::Owned<wl_buffer> buffer_;
};

// A wl_output and the name the compositor gives it (empty until a roundtrip has passed): from
// wl_output version 4, else from xdg_output.
struct NamedOutput {
  wl::Owned<wl_output> output;
  wl::Owned<zxdg_output_v1> xdgOutput;  // after the output: destroyed first
  std::string name;
};
using NamedOutputs = std::vector<std::unique_ptr<NamedOutput>>;

// Binds every wl_output `connection` has seen and listens for the names, which arrive with the
// next roundtrip. Each output stays at one address: its listener writes there.
NamedOutputs bindNamedOutputs(const wl::Connection& connection);
// The output named `name` among `outputs`, or null.
wl_output* findOutput(const NamedOutputs& outputs, const std::string& name);

class PaintingClient {
 public:
  struct Square {
    std::int32_t x = 0;  // buffer pixels, from the top left
    std::int32_t y = 0;
    std::int32_t size = 0;
    std::uint32_t colour = 0;  // 0xRRGGBB
  };

  // Connects to the compositor at `socketPath` and opens a window made fullscreen on the output
  // named `outputName`, configured but not painted yet. Null with the reason in `failure`.
  static std::unique_ptr<PaintingClient> start(const std::string& socketPath,
                                               const std::string& outputName, std::string* failure);
  explicit PaintingClient(std::unique_ptr<wl::Connection> connection);
  ~PaintingClient();
  PaintingClient(const PaintingClient&) = delete;
  PaintingClient& operator=(const PaintingClient&) = delete;

  // What a paint damages: what changed (the whole window, or only the old and new square when
  // the size and background stayed), or the whole window always, as a player that presents the
  // same frame again does.
  enum class Damage { changes, whole };

  // Fills the window with `background` (0xRRGGBB), draws `square` on it, damages it as `damage`
  // says, and waits until the compositor has shown that (its frame callback). False with the
  // reason in `failure`.
  bool paint(std::uint32_t background, const std::optional<Square>& square, std::string* failure,
             Damage damage = Damage::changes);
  // Waits until the compositor has configured the window to `width` x `height` (after the output
  // was turned, say). False with the reason in `failure`.
  bool awaitSize(std::uint32_t width, std::uint32_t height, std::string* failure);
  // The window's size in pixels, as the compositor configured it.
  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }

 private:
  bool open(const std::string& outputName, std::string* failure);
  ShmBuffer* freeBuffer(std::string* failure);

  std::unique_ptr<wl::Connection> connection_;  // first: released last
  wl::Owned<wl_compositor> compositor_;
  wl::Owned<wl_shm> shm_;
  wl::Owned<xdg_wm_base> wmBase_;
  NamedOutputs outputs_;
  wl::Owned<wl_surface> surface_;
  wl::Owned<xdg_surface> xdgSurface_;
  wl::Owned<xdg_toplevel> toplevel_;
  std::vector<std::unique_ptr<ShmBuffer>> buffers_;
  std::int32_t pendingWidth_ = 0;
  std::int32_t pendingHeight_ = 0;
  bool configured_ = false;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  // What the last commit showed, to damage only what changes.
  std::uint32_t shownWidth_ = 0;
  std::uint32_t shownHeight_ = 0;
  std::optional<std::uint32_t> shownBackground_;
  std::optional<Square> shownSquare_;
};

}  // namespace talvenor::testing
