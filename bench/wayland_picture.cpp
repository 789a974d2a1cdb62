// talvenor-wayland-picture: the picture of talvenor-moving-picture (diagonal colour bars that move,
// the frame counter in black and white blocks, the colour patches) for a Wayland compositor: one
// xdg-shell window made fullscreen on a chosen output and painted in wl_shm buffers. With --small
// only the counter and a 64x64 square change after the first paint, with --square only the
// square, with --still nothing (the same picture is committed again). Paints are paced by a clock
// at --rate and never run ahead of the compositor's frame callbacks. Each paint is logged as
// "<counter> <CLOCK_MONOTONIC ns>" once the compositor has taken its commit, which lets a reader
// of the capture measure latency.

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frame_marker.h"
#include "painter.h"
#include "xdg-output-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace {

using namespace talvenor::bench;

using talvenor::bench::kMarkerBlocks;
using talvenor::bench::kPatches;
using talvenor::bench::markerBits;
using talvenor::bench::markerBlock;
using talvenor::bench::MarkerRow;
using talvenor::bench::markerUnit;
using talvenor::bench::patchColour;
using talvenor::bench::patchRect;
using talvenor::bench::Rect;

constexpr char kUsage[] =
    "usage: talvenor-wayland-picture [--display SOCKET] [--output NAME] [--rate HZ]\n"
    "                                [--small | --square | --still] [--log FILE]\n"
    "  --display SOCKET  Wayland socket, a name in $XDG_RUNTIME_DIR or a path (default:\n"
    "                    $WAYLAND_DISPLAY)\n"
    "  --output NAME     output to be fullscreen on (default: the first one)\n"
    "  --rate HZ         repaints per second at most (default 60)\n"
    "  --small           paint once, then on every repaint change only the counter and a small\n"
    "                    square that steps along lines in the middle of the screen\n"
    "  --square          like --small, but the counter stays as first painted: nothing changes\n"
    "                    but the square (no latency to measure, only the cost of small changes)\n"
    "  --still           like --square, but the square stays too: every repaint commits the same\n"
    "                    picture again, the whole window damaged, as a player that presents its\n"
    "                    paused frame again (and as sway reports a window it shows directly)\n"
    "  --log FILE        append \"<counter> <CLOCK_MONOTONIC ns>\" for every paint\n"
    "Runs until SIGINT or SIGTERM, then prints its own CPU use on standard error.\n";

constexpr int kBufferCount = 3;

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "talvenor-wayland-picture: %s\n", message.c_str());
  std::exit(1);
}

struct Options {
  std::string display;
  std::string output;
  double rate = 60;
  // What changes from one paint to the next.
  enum class Changes { everywhere, small, square, still } changes = Changes::everywhere;
  std::string logPath;
};

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) fail("missing value after " + std::string(arg) + "\n" + kUsage);
      return argv[++i];
    };
    if (arg == "--display") {
      options.display = value();
    } else if (arg == "--output") {
      options.output = value();
    } else if (arg == "--rate") {
      const std::string text = value();
      char* end = nullptr;
      options.rate = std::strtod(text.c_str(), &end);
      if (*end != '\0' || !(options.rate > 0 && options.rate <= 1000)) {
        fail("bad --rate '" + text + "'");
      }
    } else if (arg == "--small") {
      options.changes = Options::Changes::small;
    } else if (arg == "--square") {
      options.changes = Options::Changes::square;
    } else if (arg == "--still") {
      options.changes = Options::Changes::still;
    } else if (arg == "--log") {
      options.logPath = value();
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      fail("unknown argument '" + std::string(arg) + "'\n" + kUsage);
    }
  }
  return options;
}

// Owners of the protocol objects, each released with its own destructor request.
template <typename T, void (*Release)(T*)>
struct Releaser {
  void operator()(T* p) const noexcept { Release(p); }
};
template <typename T, void (*Release)(T*)>
using Owned = std::unique_ptr<T, Releaser<T, Release>>;

using Display = Owned<wl_display, wl_display_disconnect>;
using Registry = Owned<wl_registry, wl_registry_destroy>;
using Compositor = Owned<wl_compositor, wl_compositor_destroy>;
using Shm = Owned<wl_shm, wl_shm_destroy>;
using ShmPool = Owned<wl_shm_pool, wl_shm_pool_destroy>;
using Buffer = Owned<wl_buffer, wl_buffer_destroy>;
using Surface = Owned<wl_surface, wl_surface_destroy>;
using Callback = Owned<wl_callback, wl_callback_destroy>;
using Output = Owned<wl_output, wl_output_destroy>;
using XdgOutputManager = Owned<zxdg_output_manager_v1, zxdg_output_manager_v1_destroy>;
using XdgOutput = Owned<zxdg_output_v1, zxdg_output_v1_destroy>;
using WmBase = Owned<xdg_wm_base, xdg_wm_base_destroy>;
using XdgSurface = Owned<xdg_surface, xdg_surface_destroy>;
using Toplevel = Owned<xdg_toplevel, xdg_toplevel_destroy>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

class Mapping {
 public:
  Mapping(void* address, std::size_t size) : address_(address), size_(size) {}
  ~Mapping() {
    if (address_ != MAP_FAILED) ::munmap(address_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  std::uint32_t* pixels() const { return static_cast<std::uint32_t*>(address_); }

 private:
  void* address_;
  std::size_t size_;
};

// One XRGB8888 buffer and what it shows, so that a small change brings it up to date.
struct ShmBuffer {
  std::unique_ptr<Mapping> mapping;
  Buffer buffer;
  bool busy = false;  // from a commit with it until the compositor releases it
  bool drawn = false;
  std::optional<Rect> square;
};

struct NamedOutput {
  Output output;
  XdgOutput xdgOutput;  // for the name where wl_output is older than version 4 (mutter 43)
  std::string name;
};

class Client {
 public:
  Client(const Options& options) : options_(options) {
    display_.reset(wl_display_connect(options.display.empty() ? nullptr : options.display.c_str()));
    if (!display_) {
      fail("cannot connect to the Wayland compositor " +
           (options.display.empty() ? std::string("named by WAYLAND_DISPLAY")
                                    : '"' + options.display + '"'));
    }
    registry_.reset(wl_display_get_registry(display_.get()));
    wl_registry_add_listener(registry_.get(), &registryListener, this);
    roundtrip();  // the globals
    if (xdgOutputManager_) {
      for (const auto& output : outputs_) {
        output->xdgOutput.reset(
            zxdg_output_manager_v1_get_xdg_output(xdgOutputManager_.get(), output->output.get()));
        zxdg_output_v1_add_listener(output->xdgOutput.get(), &xdgOutputListener, output.get());
      }
    }
    roundtrip();  // the outputs' names
    if (!compositor_ || !shm_ || !wmBase_) {
      fail("the compositor lacks wl_compositor, wl_shm or xdg_wm_base");
    }
    wl_output* chosen = nullptr;
    for (const auto& output : outputs_) {
      if (options.output.empty() || output->name == options.output) {
        chosen = output->output.get();
        break;
      }
    }
    if (!chosen) fail("the compositor has no output '" + options.output + "'");
    openWindow(chosen);
    makeBars();
  }

  // Paints frame `counter` into a free buffer, to be shown by the next commit.
  void draw(std::uint64_t counter) {
    ShmBuffer& buffer = freeBuffer();
    drawn_ = &buffer;
    std::uint32_t* pixels = buffer.mapping->pixels();
    const bool moving = options_.changes == Options::Changes::everywhere;
    const bool whole = !buffer.drawn || moving;
    if (whole) {
      const int phase = moving ? static_cast<int>((counter * kBarStep) % kBarPeriod) : 0;
      for (int y = 0; y < height_; ++y) copyBars(pixels, phase, 0, y, width_);
      for (const auto patch : kPatches) {
        fillRect(pixels, patchRect(patch, width_, height_), patchColour(patch));
      }
    }
    std::optional<Rect> square;
    if (!moving) {
      if (buffer.square && !whole) {
        const Rect old = *buffer.square;
        for (int y = old.y; y < old.y + old.height; ++y) copyBars(pixels, 0, old.x, y, old.width);
      }
      square = squareAt(options_.changes == Options::Changes::still ? 0 : counter);
      fillRect(pixels, *square, 0xffffff);
    }
    // Every buffer shows the same counter where it stays: the first paint's.
    if (options_.changes == Options::Changes::everywhere ||
        options_.changes == Options::Changes::small) {
      drawMarks(pixels, static_cast<std::uint16_t>(counter));
    } else if (whole) {
      drawMarks(pixels, 0);
    }
    buffer.drawn = true;
    buffer.square = square;
  }

  // Shows what draw() painted; returns once the compositor has handled the commit.
  void commit() {
    ShmBuffer& buffer = *drawn_;
    const std::optional<Rect> square = buffer.square;
    wl_surface_attach(surface_.get(), buffer.buffer.get(), 0, 0);
    // The compositor passes this damage on to screen copies, as it would a real client's.
    if ((options_.changes == Options::Changes::small ||
         options_.changes == Options::Changes::square) &&
        shownSquare_) {
      for (const Rect& r : {*shownSquare_, *square}) {
        wl_surface_damage_buffer(surface_.get(), r.x, r.y, r.width, r.height);
      }
      if (options_.changes == Options::Changes::small) {
        for (const Rect& r : {markRow(MarkerRow::top), markRow(MarkerRow::bottom)}) {
          wl_surface_damage_buffer(surface_.get(), r.x, r.y, r.width, r.height);
        }
      }
    } else {
      wl_surface_damage_buffer(surface_.get(), 0, 0, width_, height_);
    }
    shownSquare_ = square;
    frame_.reset(wl_surface_frame(surface_.get()));
    frameDone_ = false;
    wl_callback_add_listener(frame_.get(), &frameListener, this);
    wl_surface_commit(surface_.get());
    buffer.busy = true;
    roundtrip();
  }

  // Waits for the frame callback of the last commit: the compositor is ready for another.
  // False when a stop was asked for first.
  bool waitForFrame() {
    while (!frameDone_) {
      if (!dispatchOnce()) return false;
    }
    return true;
  }

 private:
  static void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                       std::uint32_t version) {
    auto* self = static_cast<Client*>(data);
    const std::string_view which = interface;
    if (which == wl_compositor_interface.name) {
      self->compositor_.reset(static_cast<wl_compositor*>(
          wl_registry_bind(registry, name, &wl_compositor_interface, 4)));
    } else if (which == wl_shm_interface.name) {
      self->shm_.reset(
          static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1)));
    } else if (which == xdg_wm_base_interface.name) {
      self->wmBase_.reset(
          static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1)));
      xdg_wm_base_add_listener(self->wmBase_.get(), &wmBaseListener, nullptr);
    } else if (which == wl_output_interface.name) {
      auto output = std::make_unique<NamedOutput>();
      output->output.reset(static_cast<wl_output*>(
          wl_registry_bind(registry, name, &wl_output_interface, std::min(version, 4u))));
      wl_output_add_listener(output->output.get(), &outputListener, output.get());
      self->outputs_.push_back(std::move(output));
    } else if (which == zxdg_output_manager_v1_interface.name && version >= 2) {
      self->xdgOutputManager_.reset(static_cast<zxdg_output_manager_v1*>(
          wl_registry_bind(registry, name, &zxdg_output_manager_v1_interface, 2)));
    }
  }

  static const wl_registry_listener registryListener;
  static const xdg_wm_base_listener wmBaseListener;
  static const wl_output_listener outputListener;
  static const zxdg_output_v1_listener xdgOutputListener;
  static const wl_callback_listener frameListener;
  static const wl_buffer_listener bufferListener;
  static const xdg_surface_listener surfaceListener;
  static const xdg_toplevel_listener toplevelListener;

  void roundtrip() {
    if (wl_display_roundtrip(display_.get()) < 0) fail("lost the connection to the compositor");
  }

  // Handles what the compositor sent, waiting for it without end but not across a stop.
  bool dispatchOnce() {
    wl_display* d = display_.get();
    while (wl_display_prepare_read(d) != 0) {
      if (wl_display_dispatch_pending(d) < 0) fail("lost the connection to the compositor");
    }
    if (wl_display_flush(d) < 0 && errno != EAGAIN) {
      wl_display_cancel_read(d);
      fail("lost the connection to the compositor");
    }
    pollfd pfd{wl_display_get_fd(d), POLLIN, 0};
    const int ready = poll(&pfd, 1, 1000);
    if (ready <= 0) {
      wl_display_cancel_read(d);
      if (ready < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
      return !stopRequested;
    }
    if (wl_display_read_events(d) < 0 || wl_display_dispatch_pending(d) < 0) {
      fail("lost the connection to the compositor");
    }
    return !stopRequested;
  }

  void openWindow(wl_output* output) {
    surface_.reset(wl_compositor_create_surface(compositor_.get()));
    xdgSurface_.reset(xdg_wm_base_get_xdg_surface(wmBase_.get(), surface_.get()));
    xdg_surface_add_listener(xdgSurface_.get(), &surfaceListener, this);
    toplevel_.reset(xdg_surface_get_toplevel(xdgSurface_.get()));
    xdg_toplevel_add_listener(toplevel_.get(), &toplevelListener, this);
    xdg_toplevel_set_title(toplevel_.get(), "talvenor moving picture");
    xdg_toplevel_set_fullscreen(toplevel_.get(), output);
    wl_surface_commit(surface_.get());
    while (!configured_) roundtrip();
    if (configuredWidth_ <= 0 || configuredHeight_ <= 0) {
      // sway sizes the window only once it is mapped: map it with one pixel, then wait for that.
      width_ = height_ = 1;
      configured_ = false;
      ShmBuffer& one = freeBuffer();
      wl_surface_attach(surface_.get(), one.buffer.get(), 0, 0);
      wl_surface_commit(surface_.get());
      one.busy = true;
      while (!configured_ || configuredWidth_ <= 0 || configuredHeight_ <= 0) {
        if (wl_display_dispatch(display_.get()) < 0) fail("lost the connection to the compositor");
      }
    }
    width_ = configuredWidth_;
    height_ = configuredHeight_;
    frameDone_ = true;
  }

  ShmBuffer& freeBuffer() {
    // Buffers of an earlier size are dropped; one the compositor still holds is never reused.
    std::erase_if(buffers_,
                  [this](const auto& b) { return !b->buffer.busy && b->width != width_; });
    for (;;) {
      for (auto& b : buffers_) {
        if (!b->buffer.busy) return b->buffer;
      }
      if (static_cast<int>(buffers_.size()) < kBufferCount) break;
      if (!dispatchOnce() && stopRequested) std::exit(0);
    }
    auto sized = std::make_unique<SizedBuffer>();
    sized->width = width_;
    ShmBuffer& b = sized->buffer;
    const std::size_t stride = static_cast<std::size_t>(width_) * 4;
    const std::size_t size = stride * static_cast<std::size_t>(height_);
    const int fd = ::memfd_create("talvenor-wayland-picture", MFD_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(size)) != 0) {
      if (fd >= 0) ::close(fd);
      fail("cannot make the buffer's memory file");
    }
    sized->fd = std::make_unique<Fd>(fd);
    b.mapping = std::make_unique<Mapping>(
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0), size);
    if (!b.mapping->pixels() || b.mapping->pixels() == MAP_FAILED) fail("cannot map the buffer");
    ShmPool pool(wl_shm_create_pool(shm_.get(), fd, static_cast<std::int32_t>(size)));
    b.buffer.reset(wl_shm_pool_create_buffer(
        pool.get(), 0, width_, height_, static_cast<std::int32_t>(stride), WL_SHM_FORMAT_XRGB8888));
    wl_buffer_add_listener(b.buffer.get(), &bufferListener, &b);
    buffers_.push_back(std::move(sized));
    return buffers_.back()->buffer;
  }

  // Diagonal bars one period wider than the screen, so that a copy from any phase covers it.
  void makeBars() {
    barsWidth_ = width_ + kBarPeriod;
    bars_.resize(static_cast<std::size_t>(barsWidth_) * static_cast<std::size_t>(height_));
    for (int y = 0; y < height_; ++y) {
      for (int x = 0; x < barsWidth_; ++x) {
        const int t = x + y;
        bars_[static_cast<std::size_t>(y) * barsWidth_ + x] = triangle(t) << 16 |
                                                              triangle(t + kBarPeriod / 3) << 8 |
                                                              triangle(t + 2 * kBarPeriod / 3);
      }
    }
  }

  void copyBars(std::uint32_t* pixels, int phase, int x, int y, int count) {
    std::memcpy(pixels + static_cast<std::size_t>(y) * width_ + x,
                bars_.data() + static_cast<std::size_t>(y) * barsWidth_ + phase + x,
                static_cast<std::size_t>(count) * 4);
  }

  void fillRect(std::uint32_t* pixels, const Rect& r, std::uint32_t colour) {
    const int x0 = std::clamp(r.x, 0, width_);
    const int x1 = std::clamp(r.x + r.width, 0, width_);
    for (int y = std::max(r.y, 0); y < std::min(r.y + r.height, height_); ++y) {
      std::uint32_t* row = pixels + static_cast<std::size_t>(y) * width_;
      std::fill(row + x0, row + x1, colour);
    }
  }

  void drawMarks(std::uint32_t* pixels, std::uint16_t counter) {
    const auto bits = markerBits(counter);
    for (const auto row : {MarkerRow::top, MarkerRow::bottom}) {
      for (int i = 0; i < kMarkerBlocks; ++i) {
        fillRect(pixels, markerBlock(row, i, width_, height_), bits[i] ? 0xffffff : 0x000000);
      }
    }
  }

  Rect markRow(MarkerRow row) const {
    const Rect first = markerBlock(row, 0, width_, height_);
    const Rect last = markerBlock(row, kMarkerBlocks - 1, width_, height_);
    return {first.x, first.y, last.x + last.width - first.x, first.height};
  }

  // As talvenor-moving-picture places it: steps right along lines in the middle of the screen.
  Rect squareAt(std::uint64_t counter) const {
    const int edge = std::max(1, markerUnit(width_, height_) * 4 / 3);  // 64 on 1920x1080
    const int step = std::max(1, edge / 4);
    const int lineHeight = edge * 3 / 2;
    const int perLine = std::max(1, (width_ / 2 - edge) / step + 1);
    const int lines = std::max(1, height_ / 3 / lineHeight);
    const auto position = static_cast<int>(counter % static_cast<std::uint64_t>(perLine * lines));
    return {width_ / 4 + position % perLine * step, height_ / 3 + position / perLine * lineHeight,
            edge, edge};
  }

  struct SizedBuffer {
    std::unique_ptr<Fd> fd;
    int width = 0;
    ShmBuffer buffer;  // after the memory file: released before it
  };

  Options options_;
  Display display_;  // first: disconnected last
  Registry registry_;
  Compositor compositor_;
  Shm shm_;
  WmBase wmBase_;
  XdgOutputManager xdgOutputManager_;
  std::vector<std::unique_ptr<NamedOutput>> outputs_;
  Surface surface_;
  XdgSurface xdgSurface_;
  Toplevel toplevel_;
  Callback frame_;
  ShmBuffer* drawn_ = nullptr;  // painted by draw(), not committed yet
  bool frameDone_ = false;
  std::vector<std::unique_ptr<SizedBuffer>> buffers_;
  std::int32_t pendingWidth_ = 0;
  std::int32_t pendingHeight_ = 0;
  std::int32_t configuredWidth_ = 0;
  std::int32_t configuredHeight_ = 0;
  bool configured_ = false;
  int width_ = 0;
  int height_ = 0;
  int barsWidth_ = 0;
  std::vector<std::uint32_t> bars_;
  std::optional<Rect> shownSquare_;  // where the last commit had the square
};

const wl_registry_listener Client::registryListener = {
    .global = onGlobal,
    .global_remove = [](void*, wl_registry*, std::uint32_t) {},
};

const xdg_wm_base_listener Client::wmBaseListener = {
    .ping = [](void*, xdg_wm_base* base, std::uint32_t serial) { xdg_wm_base_pong(base, serial); },
};

const wl_output_listener Client::outputListener = {
    .geometry = [](void*, wl_output*, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                   std::int32_t, const char*, const char*, std::int32_t) {},
    .mode = [](void*, wl_output*, std::uint32_t, std::int32_t, std::int32_t, std::int32_t) {},
    .done = [](void*, wl_output*) {},
    .scale = [](void*, wl_output*, std::int32_t) {},
    .name = [](void* data, wl_output*,
               const char* name) { static_cast<NamedOutput*>(data)->name = name; },
    .description = [](void*, wl_output*, const char*) {},
};

const zxdg_output_v1_listener Client::xdgOutputListener = {
    .logical_position = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .logical_size = [](void*, zxdg_output_v1*, std::int32_t, std::int32_t) {},
    .done = [](void*, zxdg_output_v1*) {},
    .name =
        [](void* data, zxdg_output_v1*, const char* name) {
          auto* output = static_cast<NamedOutput*>(data);
          if (output->name.empty()) output->name = name;
        },
    .description = [](void*, zxdg_output_v1*, const char*) {},
};

const wl_callback_listener Client::frameListener = {
    .done = [](void* data, wl_callback*,
               std::uint32_t) { static_cast<Client*>(data)->frameDone_ = true; },
};

const wl_buffer_listener Client::bufferListener = {
    .release = [](void* data, wl_buffer*) { static_cast<ShmBuffer*>(data)->busy = false; },
};

const xdg_surface_listener Client::surfaceListener = {
    .configure =
        [](void* data, xdg_surface* surface, std::uint32_t serial) {
          auto* self = static_cast<Client*>(data);
          xdg_surface_ack_configure(surface, serial);
          self->configuredWidth_ = self->pendingWidth_;
          self->configuredHeight_ = self->pendingHeight_;
          self->configured_ = true;
        },
};

const xdg_toplevel_listener Client::toplevelListener = {
    .configure =
        [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
          auto* self = static_cast<Client*>(data);
          self->pendingWidth_ = width;
          self->pendingHeight_ = height;
        },
    .close = [](void*, xdg_toplevel*) { stopRequested = 1; },
};

void run(Client& client, PaintLog& log, double rate, RunStats& stats) {
  const auto period = static_cast<std::int64_t>(1e9 / rate);
  std::int64_t next = monotonicNs();
  while (!stopRequested) {
    // Drawn while the compositor may still show the last one, committed once it has.
    client.draw(stats.frames);
    if (!client.waitForFrame()) break;
    client.commit();
    log.add(stats.frames, monotonicNs());
    ++stats.frames;
    next += period;
    std::int64_t now = monotonicNs();
    if (now > next + period) {
      // Behind by more than a frame: start afresh rather than paint a burst.
      stats.lateTicks += static_cast<std::uint64_t>((now - next) / period);
      next = now;
    }
    const timespec wake{static_cast<time_t>(next / 1'000'000'000),
                        static_cast<long>(next % 1'000'000'000)};
    while (!stopRequested &&
           clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr) == EINTR) {
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::int64_t startNs = monotonicNs();
  installStopHandlers();
  if (std::endian::native != std::endian::little) fail("needs a little-endian machine");
  Client client(options);
  PaintLog log("talvenor-wayland-picture", options.logPath);
  RunStats stats;
  run(client, log, options.rate, stats);
  reportCpu("talvenor-wayland-picture", stats, startNs);
  return 0;
}
