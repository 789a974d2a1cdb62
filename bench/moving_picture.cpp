// talvenor-moving-picture: covers the whole screen of an X display with a picture that changes
// everywhere on every frame (diagonal colour bars that move), plus a frame counter in big
// black and white blocks, so a capture can be checked frame by frame. With --small only the
// counter and a small square change, as on a desktop where someone types. Each paint is logged
// as "<counter> <CLOCK_MONOTONIC ns>" once the server has done it, which lets a reader of the
// capture measure latency.

#include <poll.h>
#include <sys/resource.h>
#include <xcb/xcb.h>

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
#include <utility>
#include <vector>

#include "frame_marker.h"
#include "painter.h"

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
    "usage: talvenor-moving-picture [--display NAME] [--rate HZ] [--static | --small] "
    "[--offscreen] [--log FILE]\n"
    "  --display NAME  X display (default: $DISPLAY)\n"
    "  --rate HZ       repaints per second (default 60)\n"
    "  --static        paint once, then only repaint what the server asks for\n"
    "  --small         paint once, then on every repaint change only the counter and a small\n"
    "                  square that steps along lines in the middle of the screen\n"
    "  --square        like --small, but the counter stays as first painted: nothing changes\n"
    "                  but the square (no latency to measure, only the cost of small changes)\n"
    "  --offscreen     paint into a pixmap, then copy it to the window in one request, so a\n"
    "                  capture never sees half a paint (costs the X server a second copy)\n"
    "  --log FILE      append \"<counter> <CLOCK_MONOTONIC ns>\" for every paint\n"
    "Runs until SIGINT or SIGTERM, then prints its own CPU use on standard error.\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "talvenor-moving-picture: %s\n", message.c_str());
  std::exit(1);
}

xcb_rectangle_t toXcb(const Rect& r) {
  return {static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
          static_cast<std::uint16_t>(r.width), static_cast<std::uint16_t>(r.height)};
}

enum class Buffering {
  direct,     // drawn straight into the window: one full-screen copy a frame when all of it moves
  offscreen,  // a second one, so that no capture can ever see half a paint
};

// What a repaint after the first one changes.
enum class Changes {
  everywhere,  // the bars move under every pixel
  small,       // only the counter and the square, on the bars of the first paint
  square,      // only the square: the counter keeps its first value
};

struct Options {
  std::string display;
  double rate = 60;
  bool still = false;
  Changes changes = Changes::everywhere;
  Buffering buffering = Buffering::direct;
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
    } else if (arg == "--rate") {
      const std::string text = value();
      char* end = nullptr;
      options.rate = std::strtod(text.c_str(), &end);
      if (*end != '\0' || !(options.rate > 0 && options.rate <= 1000)) {
        fail("bad --rate '" + text + "'");
      }
    } else if (arg == "--static") {
      options.still = true;
    } else if (arg == "--small") {
      options.changes = Changes::small;
    } else if (arg == "--square") {
      options.changes = Changes::square;
    } else if (arg == "--offscreen") {
      options.buffering = Buffering::offscreen;
    } else if (arg == "--log") {
      options.logPath = value();
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::exit(0);
    } else {
      fail("unknown argument '" + std::string(arg) + "'\n" + kUsage);
    }
  }
  if (options.still && options.changes != Changes::everywhere) {
    fail("--static excludes --small and --square");
  }
  return options;
}

struct ConnectionDeleter {
  void operator()(xcb_connection_t* connection) const noexcept { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionDeleter>;

struct FreeDeleter {
  void operator()(void* p) const noexcept { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// The screen minus the given holes, as bands of rectangles.
std::vector<xcb_rectangle_t> outside(const std::vector<Rect>& holes, int width, int height) {
  std::vector<int> edges = {0, height};
  for (const Rect& h : holes) {
    edges.push_back(std::clamp(h.y, 0, height));
    edges.push_back(std::clamp(h.y + h.height, 0, height));
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  std::vector<xcb_rectangle_t> result;
  for (std::size_t band = 0; band + 1 < edges.size(); ++band) {
    const int y0 = edges[band];
    const int y1 = edges[band + 1];
    std::vector<std::pair<int, int>> covered;
    for (const Rect& h : holes) {
      if (h.y < y1 && h.y + h.height > y0) covered.emplace_back(h.x, h.x + h.width);
    }
    std::sort(covered.begin(), covered.end());
    int x = 0;
    auto emit = [&](int x1) {
      if (x1 > x) result.push_back(toXcb({x, y0, x1 - x, y1 - y0}));
    };
    for (const auto& [from, to] : covered) {
      emit(std::min(from, width));
      x = std::max(x, to);
    }
    emit(width);
  }
  return result;
}

class Painter {
 public:
  Painter(xcb_connection_t* connection, const xcb_screen_t& screen, Buffering buffering,
          Changes changes)
      : c_(connection),
        width_(screen.width_in_pixels),
        height_(screen.height_in_pixels),
        buffering_(buffering),
        changes_(changes) {
    checkPixelFormat(screen);
    createWindow(screen);
    bars_ = xcb_generate_id(c_);
    xcb_create_pixmap(c_, screen.root_depth, bars_, window_,
                      static_cast<std::uint16_t>(width_ + kBarPeriod), height_);
    target_ = window_;
    if (buffering_ == Buffering::offscreen) {
      target_ = xcb_generate_id(c_);
      xcb_create_pixmap(c_, screen.root_depth, target_, window_, width_, height_);
    }
    copyGc_ = makeGc(0);
    windowGc_ = makeGc(0);
    barsGc_ = makeGc(0);
    squareGc_ = makeGc(0xffffff);
    createMarkStipples();
    for (const auto patch : kPatches) patchGcs_.push_back(makeGc(patchColour(patch)));
    clipBarsAroundMarks();
    uploadBars();
    xcb_map_window(c_, window_);
  }

  // Paints frame `counter` and returns once the server has carried out every request of it.
  // The bars never cover the marks and both counter rows change in one request, last, so a
  // capture that falls between two requests of a direct paint sees the new bars (or square)
  // with the previous counter, which still reads.
  void paint(std::uint64_t counter) {
    const bool whole = !pictureDrawn_;
    if (whole) {
      for (std::size_t i = 0; i < kPatches.size(); ++i) {
        fill(patchGcs_[i], {toXcb(patchRect(kPatches[i], width_, height_))});
      }
    }
    if (whole || changes_ == Changes::everywhere) {
      // Small changes keep the bars of the first paint, so a full repaint draws those again.
      const auto phase = changes_ == Changes::everywhere
                             ? static_cast<std::int16_t>((counter * kBarStep) % kBarPeriod)
                             : std::int16_t{0};
      xcb_copy_area(c_, bars_, target_, barsGc_, phase, 0, 0, 0, width_, height_);
    }
    std::vector<xcb_rectangle_t> changed;
    if (changes_ != Changes::everywhere) changed = moveSquare(counter, whole);

    const bool counterChanges = changes_ != Changes::square;
    if (whole || counterChanges) drawMarks(static_cast<std::uint16_t>(counter));
    if (buffering_ == Buffering::offscreen) {
      if (changes_ == Changes::everywhere || whole || windowStale_) {
        xcb_copy_area(c_, target_, window_, copyGc_, 0, 0, 0, 0, width_, height_);
      } else {
        // Still one request, but clipped to what changed, so the window takes only that.
        for (const auto row : {MarkerRow::top, MarkerRow::bottom}) {
          if (counterChanges) changed.push_back(toXcb(markRow(row)));
        }
        xcb_set_clip_rectangles(c_, XCB_CLIP_ORDERING_UNSORTED, windowGc_, 0, 0,
                                static_cast<std::uint32_t>(changed.size()), changed.data());
        xcb_copy_area(c_, target_, window_, windowGc_, 0, 0, 0, 0, width_, height_);
      }
    }
    pictureDrawn_ = true;
    windowStale_ = false;
    sync();
  }

  // Fails on an X error that came back for an earlier request, and tells whether the server
  // asked for the window to be painted again.
  bool takeEvents() {
    bool exposed = false;
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(c_)}) {
      const std::uint8_t type = event->response_type & 0x7f;
      if (type == 0) {
        const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event.get());
        fail("X error " + std::to_string(error->error_code) + " for request " +
             std::to_string(error->major_code));
      }
      if (type == XCB_EXPOSE) exposed = true;
    }
    // The server dropped what the window showed: the next paint draws it all again, or copies
    // all of the off-screen picture, which is still there.
    if (exposed && buffering_ == Buffering::direct) pictureDrawn_ = false;
    if (exposed && buffering_ == Buffering::offscreen) windowStale_ = true;
    if (xcb_connection_has_error(c_)) fail("lost the connection to the X server");
    return exposed;
  }

 private:
  void clipBarsAroundMarks() {
    std::vector<Rect> holes;
    for (const auto row : {MarkerRow::top, MarkerRow::bottom}) holes.push_back(markRow(row));
    for (const auto patch : kPatches) holes.push_back(patchRect(patch, width_, height_));
    const auto rects = outside(holes, width_, height_);
    xcb_set_clip_rectangles(c_, XCB_CLIP_ORDERING_UNSORTED, barsGc_, 0, 0,
                            static_cast<std::uint32_t>(rects.size()), rects.data());
  }

  // The bars and the colours are written as 32-bit 0x00RRGGBB words in host order, which is
  // what a depth-24 TrueColor screen of the usual layout takes from a little-endian client.
  void checkPixelFormat(const xcb_screen_t& screen) {
    const xcb_setup_t* setup = xcb_get_setup(c_);
    if (screen.root_depth != 24) fail("needs a screen of depth 24");
    if (std::endian::native != std::endian::little ||
        setup->image_byte_order != XCB_IMAGE_ORDER_LSB_FIRST) {
      fail("needs a little-endian client and server");
    }
    bool found = false;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it)) {
      if (it.data->depth == 24) found = it.data->bits_per_pixel == 32;
    }
    if (!found) fail("needs 32 bits per pixel at depth 24");
    for (auto depth = xcb_screen_allowed_depths_iterator(&screen); depth.rem;
         xcb_depth_next(&depth)) {
      for (auto visual = xcb_depth_visuals_iterator(depth.data); visual.rem;
           xcb_visualtype_next(&visual)) {
        if (visual.data->visual_id != screen.root_visual) continue;
        if (visual.data->red_mask != 0xff0000 || visual.data->green_mask != 0xff00 ||
            visual.data->blue_mask != 0xff) {
          fail("needs a root visual with 8-bit red, green, blue from high to low");
        }
      }
    }
  }

  void createWindow(const xcb_screen_t& screen) {
    window_ = xcb_generate_id(c_);
    // Override-redirect: no window manager may move, frame or shrink it.
    const std::uint32_t values[] = {screen.black_pixel, 1, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen.root, 0, 0, width_, height_, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen.root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
  }

  // The counter rows are filled through a stipple (white where it is set, black elsewhere) so
  // that both rows change in one request. The bits go into one of two stipples in turn: the one
  // the GC holds is never written.
  void createMarkStipples() {
    for (auto& stipple : stipples_) {
      stipple = xcb_generate_id(c_);
      xcb_create_pixmap(c_, 1, stipple, window_, width_, height_);
    }
    for (std::uint32_t bit : {0u, 1u}) {
      bitGcs_[bit] = xcb_generate_id(c_);
      const std::uint32_t values[] = {bit, 0};
      xcb_create_gc(c_, bitGcs_[bit], stipples_[0], XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES,
                    values);
    }
    marksGc_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {0xffffff, 0x000000, XCB_FILL_STYLE_OPAQUE_STIPPLED, 0};
    xcb_create_gc(
        c_, marksGc_, window_,
        XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FILL_STYLE | XCB_GC_GRAPHICS_EXPOSURES,
        values);
  }

  void drawMarks(std::uint16_t counter) {
    const auto bits = markerBits(counter);
    std::vector<xcb_rectangle_t> blocks[2];
    std::vector<xcb_rectangle_t> rows;
    for (const auto row : {MarkerRow::top, MarkerRow::bottom}) {
      for (int i = 0; i < kMarkerBlocks; ++i) {
        blocks[bits[i]].push_back(toXcb(markerBlock(row, i, width_, height_)));
      }
      rows.push_back(toXcb(markRow(row)));
    }
    const xcb_pixmap_t stipple = stipples_[nextStipple_];
    nextStipple_ ^= 1;
    for (const int bit : {0, 1}) {
      if (blocks[bit].empty()) continue;
      xcb_poly_fill_rectangle(c_, stipple, bitGcs_[bit],
                              static_cast<std::uint32_t>(blocks[bit].size()), blocks[bit].data());
    }
    xcb_change_gc(c_, marksGc_, XCB_GC_STIPPLE, &stipple);
    fill(marksGc_, rows);
  }

  // Where the square is in paint `counter`: it steps right along lines in the middle of the
  // screen and starts the next line at the end of one, like a text cursor while someone types.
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

  // Puts the bars back where the square was and draws it where paint `counter` has it;
  // returns the rectangles of the target that changed.
  std::vector<xcb_rectangle_t> moveSquare(std::uint64_t counter, bool whole) {
    std::vector<xcb_rectangle_t> changed;
    if (square_ && !whole) {
      const xcb_rectangle_t old = toXcb(*square_);
      xcb_copy_area(c_, bars_, target_, barsGc_, old.x, old.y, old.x, old.y, old.width, old.height);
      changed.push_back(old);
    }
    square_ = squareAt(counter);
    changed.push_back(toXcb(*square_));
    fill(squareGc_, {changed.back()});
    return changed;
  }

  Rect markRow(MarkerRow row) const {
    const Rect first = markerBlock(row, 0, width_, height_);
    const Rect last = markerBlock(row, kMarkerBlocks - 1, width_, height_);
    return {first.x, first.y, last.x + last.width - first.x, first.height};
  }

  xcb_gcontext_t makeGc(std::uint32_t colour) {
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    const std::uint32_t values[] = {colour, 0};  // no GraphicsExpose events from copies
    xcb_create_gc(c_, gc, window_, XCB_GC_FOREGROUND | XCB_GC_GRAPHICS_EXPOSURES, values);
    return gc;
  }

  void fill(xcb_gcontext_t gc, const std::vector<xcb_rectangle_t>& rects) {
    if (rects.empty()) return;
    xcb_poly_fill_rectangle(c_, target_, gc, static_cast<std::uint32_t>(rects.size()),
                            rects.data());
  }

  // Colour bars along the diagonal, one bar period wider than the screen so that a copy from
  // any phase covers it.
  void uploadBars() {
    const int barsWidth = width_ + kBarPeriod;
    const std::size_t rowBytes = static_cast<std::size_t>(barsWidth) * 4;
    // A PutImage request must stay under the server's maximum request length.
    const std::size_t maxBytes = std::size_t{xcb_get_maximum_request_length(c_)} * 4 - 64;
    const int stripRows = std::max<int>(1, static_cast<int>(maxBytes / rowBytes));
    std::vector<std::uint32_t> strip(static_cast<std::size_t>(barsWidth) * stripRows);
    for (int y0 = 0; y0 < height_; y0 += stripRows) {
      const int rows = std::min(stripRows, height_ - y0);
      for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < barsWidth; ++x) {
          const int t = x + y0 + y;
          strip[static_cast<std::size_t>(y) * barsWidth + x] = triangle(t) << 16 |
                                                               triangle(t + kBarPeriod / 3) << 8 |
                                                               triangle(t + 2 * kBarPeriod / 3);
        }
      }
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, bars_, copyGc_,
                    static_cast<std::uint16_t>(barsWidth), static_cast<std::uint16_t>(rows), 0,
                    static_cast<std::int16_t>(y0), 0, 24,
                    static_cast<std::uint32_t>(rowBytes * static_cast<std::size_t>(rows)),
                    reinterpret_cast<const std::uint8_t*>(strip.data()));
    }
  }

  // A round trip: the reply comes after the server has handled every earlier request.
  void sync() {
    Reply<xcb_get_input_focus_reply_t> reply{
        xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)};
    if (!reply) fail("lost the connection to the X server");
  }

  xcb_connection_t* c_;
  std::uint16_t width_;
  std::uint16_t height_;
  Buffering buffering_;
  Changes changes_;
  bool pictureDrawn_ = false;   // the target holds what later paints do not draw again
  bool windowStale_ = false;    // off-screen: the window lost its contents
  std::optional<Rect> square_;  // where the target shows the square
  xcb_window_t window_ = 0;
  xcb_pixmap_t bars_ = 0;
  xcb_drawable_t target_ = 0;  // where a paint draws: the window, or the off-screen pixmap
  xcb_gcontext_t copyGc_ = 0;
  xcb_gcontext_t windowGc_ = 0;  // off-screen to window, clipped to what a paint changed
  xcb_gcontext_t barsGc_ = 0;    // clipped to everything but the marks
  xcb_gcontext_t squareGc_ = 0;
  xcb_pixmap_t stipples_[2] = {0, 0};
  int nextStipple_ = 0;
  xcb_gcontext_t bitGcs_[2] = {0, 0};  // draw 0 and 1 into a stipple
  xcb_gcontext_t marksGc_ = 0;
  std::vector<xcb_gcontext_t> patchGcs_;
};

void runMoving(Painter& painter, PaintLog& log, double rate, RunStats& stats) {
  const auto period = static_cast<std::int64_t>(1e9 / rate);
  std::int64_t next = monotonicNs();
  while (!stopRequested) {
    painter.takeEvents();
    painter.paint(stats.frames);
    log.add(stats.frames, monotonicNs());
    ++stats.frames;
    next += period;
    const std::int64_t now = monotonicNs();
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

void runStill(Painter& painter, PaintLog& log, xcb_connection_t* connection, RunStats& stats) {
  painter.paint(0);
  log.add(0, monotonicNs());
  stats.frames = 1;
  pollfd pfd{xcb_get_file_descriptor(connection), POLLIN, 0};
  while (!stopRequested) {
    if (painter.takeEvents()) painter.paint(0);  // same picture, so no new log line
    if (poll(&pfd, 1, -1) < 0 && errno != EINTR) fail(std::string("poll: ") + std::strerror(errno));
  }
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  const std::int64_t startNs = monotonicNs();
  installStopHandlers();

  int screenNumber = 0;
  Connection connection{
      xcb_connect(options.display.empty() ? nullptr : options.display.c_str(), &screenNumber)};
  if (xcb_connection_has_error(connection.get())) {
    fail("cannot connect to the X server " +
         (options.display.empty() ? std::string("named by DISPLAY") : '"' + options.display + '"'));
  }
  auto screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
  for (int i = 0; i < screenNumber && screens.rem; ++i) xcb_screen_next(&screens);
  if (!screens.rem) fail("no screen " + std::to_string(screenNumber));

  Painter painter(connection.get(), *screens.data, options.buffering, options.changes);
  PaintLog log("talvenor-moving-picture", options.logPath);
  RunStats stats;
  if (options.still) {
    runStill(painter, log, connection.get(), stats);
  } else {
    runMoving(painter, log, options.rate, stats);
  }
  reportCpu("talvenor-moving-picture", stats, startNs);
  return 0;
}
