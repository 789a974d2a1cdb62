/*
 * Connects to a compositor, goes through the xdg-shell handshake to a configured fullscreen window
 * and commits one shared-memory frame at a time. While the client waits for events, listeners
 * write into NamedOutput, ShmBuffer and PaintingClient objects through raw pointers, so these
 * objects live on the heap and must not move. start() leaves the window sized, paint() draws at
 * the size last configured and blocks until its frame callback, and awaitSize() goes before a
 * paint() that needs a new size.
 */
#include "painting_client.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace talvenor::testing {
namespace {

// freeBuffer() hands a buffer out again only after this has cleared the flag.
const wl_buffer_listener bufferListener = {
    .release = [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; },
};

const xdg_wm_base_listener wmBaseListener = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

// The unused events have empty handlers because libwayland aborts on an event whose handler is
// null.
const wl_output_listener outputNameListener = {
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t) {},
    .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name = [](void* data, wl_output*,
               const char* name) { static_cast<NamedOutput*>(data)->name = name; },
    .description = [](void*, wl_output*, const char*) {},
};

// Compositors whose wl_output is older than version 4 (mutter 43) name outputs here only.
const zxdg_output_v1_listener xdgOutputNameListener = {
    .logical_position = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .logical_size = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name =
        [](void* data, zxdg_output_v1*, const char* name) {
          auto* output = static_cast<NamedOutput*>(data);
          // The name from wl_output wins in either order of arrival: this handler only fills a
          // gap, while the other one overwrites.
          if (output->name.empty()) output->name = name;
        },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

}  // namespace

NamedOutputs bindNamedOutputs(const wl::Connection& connection) {
  NamedOutputs outputs;
  // Destroyed on return, which the xdg_output objects made from it survive. Version 2 of the
  // protocol is the first to send names.
  wl::Owned<zxdg_output_manager_v1> xdgManager;
  if (const wl::Global* xdg = connection.find(zxdg_output_manager_v1_interface.name)) {
    xdgManager =
        wl::bind<zxdg_output_manager_v1>(connection, *xdg, &zxdg_output_manager_v1_interface, 2);
  }
  for (const wl::Global& global : connection.globals()) {
    if (global.interface != wl_output_interface.name) continue;
    auto output = std::make_unique<NamedOutput>();
    output->output = wl::bind<wl_output>(connection, global, &wl_output_interface, 4);
    wl_output_add_listener(output->output.get(), &outputNameListener, output.get());
    if (xdgManager.get()) {
      output->xdgOutput.reset(
          zxdg_output_manager_v1_get_xdg_output(xdgManager.get(), output->output.get()));
      zxdg_output_v1_add_listener(output->xdgOutput.get(), &xdgOutputNameListener, output.get());
    }
    outputs.push_back(std::move(output));
  }
  return outputs;
}

wl_output* findOutput(const NamedOutputs& outputs, const std::string& name) {
  const auto found = std::find_if(outputs.begin(), outputs.end(),
                                  [&](const auto& output) { return output->name == name; });
  return found == outputs.end() ? nullptr : (*found)->output.get();
}

std::unique_ptr<ShmBuffer> ShmBuffer::make(wl_shm* shm, std::uint32_t width, std::uint32_t height,
                                           std::uint32_t stride, std::uint32_t format,
                                           std::string* failure) {
  // Widened before multiplying, so the product is not cut to 32 bits: 1080 rows of 7680 bytes make
  // 8294400. Zero rows give size 0, which mmap refuses, so make() returns null.
  const std::size_t size = std::size_t{stride} * height;
  base::UniqueFd fd(::memfd_create("talvenor-test-buffer", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    *failure = "cannot make the buffer's memory file";
    return nullptr;
  }
  // The compositor maps it too: it must not shrink under either of us.
  ::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_SEAL);
  void* mapping = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (mapping == MAP_FAILED) {
    *failure = "cannot map the buffer";
    return nullptr;
  }
  const int fdNumber = fd.get();
  auto buffer = std::make_unique<ShmBuffer>(std::move(fd), base::Mapping({mapping, size}), width,
                                            height, stride);
  wl::Owned<wl_shm_pool> pool(wl_shm_create_pool(shm, fdNumber, static_cast<std::int32_t>(size)));
  // The buffer keeps the pool's memory after the pool is gone.
  buffer->buffer_.reset(wl_shm_pool_create_buffer(pool.get(), 0, static_cast<std::int32_t>(width),
                                                  static_cast<std::int32_t>(height),
                                                  static_cast<std::int32_t>(stride), format));
  wl_buffer_add_listener(buffer->buffer(), &bufferListener, buffer.get());
  return buffer;
}

ShmBuffer::ShmBuffer(base::UniqueFd fd, base::Mapping mapping, std::uint32_t width,
                     std::uint32_t height, std::uint32_t stride)
    : fd_(std::move(fd)),
      mapping_(std::move(mapping)),
      width_(width),
      height_(height),
      stride_(stride) {}

std::unique_ptr<PaintingClient> PaintingClient::start(const std::string& socketPath,
                                                      const std::string& outputName,
                                                      std::string* failure) {
  auto opened = wl::Connection::open({socketPath, std::nullopt});
  if (!opened.ok()) {
    *failure = opened.error().localizedDescription;
    return nullptr;
  }
  // Built on the heap first and opened second, as open() hands `this` to listeners. A failed
  // open() drops the half-made client together with its connection.
  auto client = std::make_unique<PaintingClient>(std::move(opened).value());
  if (!client->open(outputName, failure)) return nullptr;
  return client;
}

PaintingClient::PaintingClient(std::unique_ptr<wl::Connection> connection)
    : connection_(std::move(connection)) {}

// The reverse member order matters to xdg-shell: the toplevel has to go before its xdg_surface,
// and that before both the wl_surface and xdg_wm_base.
PaintingClient::~PaintingClient() = default;

bool PaintingClient::open(const std::string& outputName, std::string* failure) {
  const wl::Connection& connection = *connection_;
  const wl::Global* compositor = connection.find(wl_compositor_interface.name);
  const wl::Global* shm = connection.find(wl_shm_interface.name);
  const wl::Global* wmBase = connection.find(xdg_wm_base_interface.name);
  if (!compositor || !shm || !wmBase) {
    *failure = "the compositor lacks wl_compositor, wl_shm or xdg_wm_base";
    return false;
  }
  // Version 4 brings wl_surface_damage_buffer, which paint() uses.
  compositor_ = wl::bind<wl_compositor>(connection, *compositor, &wl_compositor_interface, 4);
  shm_ = wl::bind<wl_shm>(connection, *shm, &wl_shm_interface, 1);
  wmBase_ = wl::bind<xdg_wm_base>(connection, *wmBase, &xdg_wm_base_interface, 1);
  xdg_wm_base_add_listener(wmBase_.get(), &wmBaseListener, nullptr);
  outputs_ = bindNamedOutputs(connection);
  // The output names arrive during this roundtrip; without it findOutput() would compare against
  // empty ones.
  if (base::Status done = connection_->roundtrip(); !done.ok()) {
    *failure = done.error().localizedDescription;
    return false;
  }
  wl_output* const chosen = findOutput(outputs_, outputName);
  if (!chosen) {
    *failure = "the compositor has no output " + outputName;
    return false;
  }

  surface_.reset(wl_compositor_create_surface(compositor_.get()));
  xdgSurface_.reset(xdg_wm_base_get_xdg_surface(wmBase_.get(), surface_.get()));
  // The toplevel's configure only announces a size, and the xdg_surface configure that follows
  // completes the set. The pending size therefore takes effect here, together with the
  // acknowledgement.
  static const xdg_surface_listener surfaceListener = {
      .configure =
          [](void* data, xdg_surface* surface, std::uint32_t serial) {
            auto* client = static_cast<PaintingClient*>(data);
            xdg_surface_ack_configure(surface, serial);
            client->width_ = static_cast<std::uint32_t>(std::max(client->pendingWidth_, 0));
            client->height_ = static_cast<std::uint32_t>(std::max(client->pendingHeight_, 0));
            client->configured_ = true;
          },
  };
  xdg_surface_add_listener(xdgSurface_.get(), &surfaceListener, this);
  toplevel_.reset(xdg_surface_get_toplevel(xdgSurface_.get()));
  static const xdg_toplevel_listener toplevelListener = {
      .configure =
          [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
            auto* client = static_cast<PaintingClient*>(data);
            client->pendingWidth_ = width;
            client->pendingHeight_ = height;
          },
      .close = [](void*, xdg_toplevel*) {},
  };
  xdg_toplevel_add_listener(toplevel_.get(), &toplevelListener, this);
  xdg_toplevel_set_title(toplevel_.get(), "talvenor test client");
  xdg_toplevel_set_fullscreen(toplevel_.get(), chosen);
  // This first commit carries no buffer: xdg-shell wants the initial configure acknowledged before
  // one is attached.
  wl_surface_commit(surface_.get());
  if (base::Status done = connection_->dispatchUntil([this] { return configured_; }); !done.ok()) {
    *failure = done.error().localizedDescription;
    return false;
  }
  if (width_ == 0 || height_ == 0) {
    // sway sizes the window only once it is mapped: map it with one pixel, then wait for that.
    width_ = height_ = 1;
    // Cleared before paint(), because the new configure may already arrive while paint() waits for
    // its frame. Left true, it would let the wait below accept the 1x1 just set, as neither side
    // is 0.
    configured_ = false;
    if (!paint(0, std::nullopt, failure)) return false;
    if (base::Status done = connection_->dispatchUntil(
            [this] { return configured_ && width_ != 0 && height_ != 0; });
        !done.ok()) {
      *failure =
          "the compositor never sized the fullscreen window: " + done.error().localizedDescription;
      return false;
    }
  }
  return true;
}

// On success the listener has acknowledged the new size, yet the window keeps its old buffer until
// the next paint().
bool PaintingClient::awaitSize(std::uint32_t width, std::uint32_t height, std::string* failure) {
  if (base::Status done = connection_->dispatchUntil(
          [&] { return configured_ && width_ == width && height_ == height; });
      !done.ok()) {
    *failure = "the window was not sized " + std::to_string(width) + "x" + std::to_string(height) +
               " (it is " + std::to_string(width_) + "x" + std::to_string(height_) +
               "): " + done.error().localizedDescription;
    return false;
  }
  return true;
}

// Once the erase is done, a buffer that is not busy has the current size, so the first free one
// fits. Busy ones of an old size stay until a later call finds them released. A new buffer is made
// only when none is free.
ShmBuffer* PaintingClient::freeBuffer(std::string* failure) {
  // Buffers of an earlier size are dropped; one the compositor still holds is never reused.
  std::erase_if(buffers_, [this](const auto& buffer) {
    return !buffer->busy && (buffer->width() != width_ || buffer->height() != height_);
  });
  for (const auto& buffer : buffers_) {
    if (!buffer->busy) return buffer.get();
  }
  auto made =
      ShmBuffer::make(shm_.get(), width_, height_, width_ * 4, WL_SHM_FORMAT_XRGB8888, failure);
  if (!made) return nullptr;
  buffers_.push_back(std::move(made));
  return buffers_.back().get();
}

bool PaintingClient::paint(std::uint32_t background, const std::optional<Square>& square,
                           std::string* failure, Damage damage) {
  ShmBuffer* buffer = freeBuffer(failure);
  if (!buffer) return false;
  // Whole rows are filled even when little has changed, since a reused buffer still holds an
  // earlier frame.
  for (std::uint32_t y = 0; y < height_; ++y) {
    std::uint32_t* row = buffer->row(y);
    std::fill(row, row + width_, background);
    if (!square) continue;
    // Signed 64-bit, so that a square starting above the top edge compares correctly with the
    // unsigned row.
    const auto top = static_cast<std::int64_t>(square->y);
    if (y < top || y >= top + square->size) continue;
    // Clips the square to the row. In a window 100 wide, x -10 and size 30 give left 0 and right
    // 20, so columns 0 to 19 are coloured; a square wholly to one side gives an empty range.
    const auto left = std::clamp<std::int64_t>(square->x, 0, width_);
    const auto right = std::clamp<std::int64_t>(square->x + square->size, 0, width_);
    std::fill(row + left, row + right, square->colour);
  }
  bool shown = false;
  static const wl_callback_listener frameListener = {
      .done = [](void* data, wl_callback*, std::uint32_t) { *static_cast<bool*>(data) = true; },
  };
  // Requested before the commit, since it is part of the state that the commit applies. Declared
  // after `shown`, it is destroyed first, so no late event writes to a dead local when the wait
  // fails.
  wl::Owned<wl_callback> frame(wl_surface_frame(surface_.get()));
  wl_callback_add_listener(frame.get(), &frameListener, &shown);
  wl_surface_attach(surface_.get(), buffer->buffer(), 0, 0);
  // Only the squares' old and new places when nothing else changed, as a real client would:
  // the compositor passes this damage on to screen copies.
  const bool onlySquareMoved = damage == Damage::changes && shownWidth_ == width_ &&
                               shownHeight_ == height_ && shownBackground_ == background;
  // Before the first paint shownBackground_ is empty, so that paint damages the whole window.
  // Later, a square of size 20 moving from x 10 to x 50 damages columns 10 to 29, where the
  // background returns, and 50 to 69.
  if (onlySquareMoved) {
    for (const auto& drawn : {shownSquare_, square}) {
      if (drawn)
        wl_surface_damage_buffer(surface_.get(), drawn->x, drawn->y, drawn->size, drawn->size);
    }
  } else {
    wl_surface_damage_buffer(surface_.get(), 0, 0, static_cast<std::int32_t>(width_),
                             static_cast<std::int32_t>(height_));
  }
  // Noted before the wait below, whose events can change width_ and height_ to a size this frame
  // does not have.
  shownWidth_ = width_;
  shownHeight_ = height_;
  shownBackground_ = background;
  shownSquare_ = square;
  wl_surface_commit(surface_.get());
  // Set before dispatching: the release may come during the wait, and setting the flag afterwards
  // would leave a released buffer marked busy.
  buffer->busy = true;
  if (base::Status done = connection_->dispatchUntil([&shown] { return shown; }); !done.ok()) {
    *failure = done.error().localizedDescription;
    return false;
  }
  return true;
}

}  // namespace talvenor::testing
