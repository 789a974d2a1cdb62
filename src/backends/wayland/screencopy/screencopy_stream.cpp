#include "backends/wayland/screencopy/screencopy_stream.h"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>
#include <variant>
#include <vector>

#include "backends/wayland/output_list.h"
#include "backends/wayland/screencopy/shm_formats.h"
#include "backends/wayland/wayland_capture_service.h"
#include "base/printable_text.h"
#include "base/result.h"
#include "base/scoped_handle.h"
#include "frames/changed_rows.h"
#include "frames/frame_maker.h"
#include "frames/frame_schedule.h"
#include "frames/pixel_buffer_pool.h"
#include "frames/row_set.h"
#include "frames/threaded_stream.h"
#include "platform/descriptions.h"
#include "platform/dispatch.h"
#include "platform/wait.h"

namespace talvenor::platform::wayland {

using base::Error;
using base::MappedRange;
using base::Mapping;
using base::okStatus;
using base::printableText;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

using frames::Damage;
using frames::FrameMaker;
using frames::Nv12PixelBuffer;
using frames::Orientation;
using frames::PixelBufferPool;

// Copies in flight or waiting to be converted: one the compositor fills while the last is read.
constexpr std::size_t shmBufferCount = 2;
// Copies that fail one after another before the stream gives up: a single one fails when the
// output changes mode under it.
constexpr int failedCopiesLimit = 5;
// How much sooner than its time a copy is asked for (at most a quarter of the interval).
constexpr std::chrono::milliseconds copyLead{4};

using Settings = frames::StreamSettings;

// ---- Shared memory the compositor copies into ----

// The size and layout of the copies the compositor offers.
struct ShmLayout {
  ShmFormat format;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t stride = 0;
  friend bool operator==(const ShmLayout& a, const ShmLayout& b) {
    return a.format.format == b.format.format && a.width == b.width && a.height == b.height &&
           a.stride == b.stride;
  }
};

struct ShmPicture {
  explicit ShmPicture(Mapping mapped) : mapping(std::move(mapped)) {}
  Mapping mapping;
  Owned<wl_buffer> buffer;
  const std::uint8_t* pixels() const {
    return static_cast<const std::uint8_t*>(mapping.get().address);
  }
};

Result<std::unique_ptr<ShmPicture>> makeShmPicture(wl_shm* shm, const ShmLayout& layout) {
  const std::size_t size = std::size_t{layout.stride} * layout.height;
  UniqueFd fd(::memfd_create("talvenor-screencopy", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd.valid() || ::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) {
    return Error{"The capture could not make shared memory for its copies (" +
                 std::string(std::strerror(errno)) + ")."};
  }
  void* address = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (address == MAP_FAILED) {
    return Error{"The capture could not map shared memory for its copies (" +
                 std::string(std::strerror(errno)) + ")."};
  }
  auto picture = std::make_unique<ShmPicture>(Mapping(MappedRange{address, size}));
  Owned<wl_shm_pool> pool(wl_shm_create_pool(shm, fd.get(), static_cast<std::int32_t>(size)));
  picture->buffer.reset(
      wl_shm_pool_create_buffer(pool.get(), 0, static_cast<std::int32_t>(layout.width),
                                static_cast<std::int32_t>(layout.height),
                                static_cast<std::int32_t>(layout.stride), layout.format.format));
  return picture;
}

// ---- One copy request ----

struct Box {
  std::uint32_t x = 0, y = 0, width = 0, height = 0;
};

// The compositor's time of a copied picture on the monotonic clock (steady_clock's), or nullopt
// when it is not a time of the last second: some compositors use another clock.
std::optional<DispatchTime> presentationTime(std::uint32_t secondsHigh, std::uint32_t secondsLow,
                                             std::uint32_t nanoseconds, DispatchTime now) {
  const std::uint64_t seconds = (std::uint64_t{secondsHigh} << 32) | secondsLow;
  if (seconds > 1'000'000'000'000ull || nanoseconds >= 1'000'000'000u) return std::nullopt;
  const DispatchTime time(std::chrono::duration_cast<DispatchClock::duration>(
      std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanoseconds)));
  if (time > now || now - time > std::chrono::seconds(1)) return std::nullopt;
  return time;
}

struct CopyRequest {
  Owned<zwlr_screencopy_frame_v1> frame;
  std::vector<ShmLayout> offers;  // the wl_shm buffers it takes, in a format we read
  std::vector<std::uint32_t> refusedFormats;
  bool bufferDone = false;
  bool copying = false;
  bool ready = false;
  std::optional<DispatchTime> presented;  // when the copied picture was shown, where plausible
  bool failed = false;
  std::uint32_t flags = 0;
  std::vector<Box> damage;
  std::size_t shmIndex = 0;
};

CopyRequest& requestOf(void* data) { return *static_cast<CopyRequest*>(data); }

const zwlr_screencopy_frame_v1_listener copyListener = {
    .buffer =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t format, std::uint32_t width,
           std::uint32_t height, std::uint32_t stride) {
          if (const ShmFormat* known = shmFormatOf(format)) {
            requestOf(data).offers.push_back({*known, width, height, stride});
          } else {
            requestOf(data).refusedFormats.push_back(format);
          }
        },
    .flags = [](void* data, zwlr_screencopy_frame_v1*,
                std::uint32_t flags) { requestOf(data).flags = flags; },
    .ready =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t secondsHigh,
           std::uint32_t secondsLow, std::uint32_t nanoseconds) {
          requestOf(data).ready = true;
          requestOf(data).presented =
              presentationTime(secondsHigh, secondsLow, nanoseconds, DispatchClock::now());
        },
    .failed = [](void* data, zwlr_screencopy_frame_v1*) { requestOf(data).failed = true; },
    .damage =
        [](void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
           std::uint32_t width, std::uint32_t height) {
          requestOf(data).damage.push_back({x, y, width, height});
        },
    .linux_dmabuf = [](void*, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t) {},
    .buffer_done = [](void* data, zwlr_screencopy_frame_v1*) { requestOf(data).bufferDone = true; },
};

// ---- The capture itself, on the stream's thread ----

using frames::FrameSink;

class ScreencopySession {
 public:
  ScreencopySession(std::unique_ptr<Connection> connection, const Settings& settings,
                    CaptureCounters* counters)
      : connection_(std::move(connection)),
        settings_(settings),
        counters_(counters),
        pool_(static_cast<std::size_t>(settings.outputWidth),
              static_cast<std::size_t>(settings.outputHeight), settings.queueDepth),
        schedule_(settings.minimumFrameInterval, DispatchClock::now()) {}
  ~ScreencopySession() {
    // The copy and the buffers go before the manager and the connection (declared first).
    request_.reset();
    pictures_.clear();
  }

  Status setUp();
  Status run(const FrameSink& sink, int wakeFd, const std::atomic<bool>& stopRequested);

 private:
  Error stopped(const std::string& why) const {
    return captureStopped(why, outputName_, settings_.displayID);
  }
  Error outputGone() const { return displayGone(outputName_, settings_.displayID); }
  bool outputPresent() const;
  Orientation orientation() const {
    return frames::orientationFromWayland(static_cast<std::uint32_t>(output_->transform));
  }
  // When a copy is asked for: a little before its time, so that the request is in before the
  // compositor draws its next frame (it copies at a frame it draws, once a refresh at most); the
  // wait from the picture to its copy's arrival would otherwise miss every other frame.
  DispatchTime copyAskedAt() const {
    const auto lead =
        std::min<std::chrono::nanoseconds>(copyLead, settings_.minimumFrameInterval / 4);
    return schedule_.allowedAt() - lead;
  }
  // Whether the copy asked about has its buffers agreed and waits for its time.
  bool awaitsCopy() const { return request_ && request_->bufferDone && !request_->copying; }
  void requestCopy();
  Status takeOffers();
  Status configureFor(const ShmLayout& layout);
  Status makerFor(Orientation orientation);
  Status finishCopy();
  // Whether a copied picture waits to be made into a frame.
  bool pictureWaits() const { return frameMaker_ && frameMaker_->hasNewPicture(); }
  Status handleRequest();
  bool deliver(const FrameSink& sink);
  Status wait(std::optional<DispatchTime> deadline, int wakeFd);

  std::unique_ptr<Connection> connection_;  // first: released last
  Settings settings_;
  CaptureCounters* counters_;
  Owned<zwlr_screencopy_manager_v1> manager_;
  Owned<wl_shm> shm_;
  // The outputs as the display list finds them; copies come in the output's own orientation,
  // which they follow.
  std::unique_ptr<OutputSet> outputs_;
  const FollowedOutput* output_ = nullptr;
  std::string outputName_;

  std::unique_ptr<CopyRequest> request_;  // the one copy asked for, if any
  std::optional<ShmLayout> layout_;
  std::vector<std::unique_ptr<ShmPicture>> pictures_;
  std::size_t nextPicture_ = 0;
  std::size_t latestPicture_ = 0;  // the newest copy, which the frame maker may read
  // The buffer that holds the copy before the next, while nothing writes into it, and how that
  // copy is stored (turned, upside down): what the next copy is compared with.
  std::optional<std::size_t> previousCopy_;
  Orientation previousOrientation_ = Orientation::normal;
  std::unique_ptr<FrameMaker> frameMaker_;
  int uprightWidth_ = 0;  // the maker's picture size: the copies' turned as the output is
  int uprightHeight_ = 0;

  PixelBufferPool pool_;
  frames::FrameSchedule schedule_;
  bool waitingForPool_ = false;
  bool askEarly_ = false;  // a copy just ended: ask about the next one now
  int failedCopies_ = 0;
};

Status ScreencopySession::setUp() {
  const Connection& connection = *connection_;
  const Global* manager = connection.find(zwlr_screencopy_manager_v1_interface.name);
  const Global* shm = connection.find(wl_shm_interface.name);
  if (!manager || manager->version < screencopyVersion || !shm) {
    return Error{"The Wayland compositor at " + printableText(connection.socketPath()) +
                 " does not offer screen copies (zwlr_screencopy_manager_v1 version 3 with "
                 "wl_shm)."};
  }
  manager_ = bind<zwlr_screencopy_manager_v1>(
      connection, *manager, &zwlr_screencopy_manager_v1_interface, screencopyVersion);
  shm_ = bind<wl_shm>(connection, *shm, &wl_shm_interface, 1);
  auto outputs = OutputSet::bind(*connection_);
  if (!outputs.ok()) return std::move(outputs).error();
  outputs_ = std::move(outputs).value();
  output_ = outputs_->find(settings_.displayID);
  if (!output_) {
    return noSuchDisplay("The Wayland compositor at " + printableText(connection.socketPath()),
                         settings_.displayID);
  }
  outputName_ = printableText(output_->connectorName());

  // The first copy is asked for now, so a format the capture cannot read fails the start.
  requestCopy();
  if (Status offered =
          connection_->dispatchUntil([this] { return request_->bufferDone || request_->failed; });
      !offered.ok()) {
    return offered;
  }
  if (request_->failed) {
    return Error{"The Wayland compositor refused to copy " +
                 displayName(outputName_, settings_.displayID) + "."};
  }
  return takeOffers();
}

bool ScreencopySession::outputPresent() const {
  for (const Global& global : connection_->globals()) {
    if (global.name == output_->globalName) return true;
  }
  return false;
}

void ScreencopySession::requestCopy() {
  request_ = std::make_unique<CopyRequest>();
  request_->frame.reset(zwlr_screencopy_manager_v1_capture_output(
      manager_.get(), settings_.showsCursor ? 1 : 0, output_->output.get()));
  zwlr_screencopy_frame_v1_add_listener(request_->frame.get(), &copyListener, request_.get());
}

// The compositor said which buffers it copies into: make them if they are new, and ask.
Status ScreencopySession::takeOffers() {
  CopyRequest& request = *request_;
  if (request.offers.empty()) {
    std::string formats;
    for (const std::uint32_t format : request.refusedFormats) {
      formats += (formats.empty() ? "" : ", ") + hexadecimal(format);
    }
    return Error{"The Wayland compositor offers copies of " +
                 displayName(outputName_, settings_.displayID) +
                 " in no 32-bit RGB shared-memory format" +
                 (formats.empty() ? std::string(" at all") : " (only " + formats + ")") + "."};
  }
  // The first offer the converter reads as it is, else the first that can be reordered.
  const auto best = std::min_element(request.offers.begin(), request.offers.end(),
                                     [](const ShmLayout& a, const ShmLayout& b) {
                                       return a.format.order.direct() && !b.format.order.direct();
                                     });
  if (!layout_ || !(*layout_ == *best)) {
    if (Status configured = configureFor(*best); !configured.ok()) return configured;
  }
  // Never the picture waiting to be made into a frame.
  std::size_t index = nextPicture_;
  if (pictureWaits() && latestPicture_ == index) index = (index + 1) % pictures_.size();
  nextPicture_ = (index + 1) % pictures_.size();
  if (previousCopy_ == index) previousCopy_.reset();
  request.shmIndex = index;
  request.copying = true;
  zwlr_screencopy_frame_v1_copy_with_damage(request.frame.get(), pictures_[index]->buffer.get());
  return okStatus();
}

// A new size or format: new buffers, a new frame maker, and no frame in the pool of this picture.
Status ScreencopySession::configureFor(const ShmLayout& layout) {
  if (layout.width < 1 || layout.height < 1 || layout.stride < layout.width * 4) {
    return stopped("The Wayland compositor offered copies of " + std::to_string(layout.width) +
                   "x" + std::to_string(layout.height) + " pixels in rows of " +
                   std::to_string(layout.stride) + " bytes");
  }
  pictures_.clear();
  frameMaker_.reset();
  for (std::size_t i = 0; i < shmBufferCount; ++i) {
    Result<std::unique_ptr<ShmPicture>> made = makeShmPicture(shm_.get(), layout);
    if (!made.ok()) return stopped(made.error().localizedDescription);
    pictures_.push_back(std::move(made).value());
  }
  nextPicture_ = 0;
  previousCopy_.reset();
  layout_ = layout;
  // Made now, so that sizes the converter cannot take fail the start.
  return makerFor(orientation());
}

// A frame maker for copies of the layout in `orientation`: the one there is, unless the upright
// picture's size is another (the output turned a quarter), which needs a new converter and has
// every pool buffer converted whole again.
Status ScreencopySession::makerFor(Orientation orientation) {
  const ShmLayout& layout = *layout_;
  const bool swaps = frames::swapsSides(orientation);
  const auto width = static_cast<int>(swaps ? layout.height : layout.width);
  const auto height = static_cast<int>(swaps ? layout.width : layout.height);
  if (frameMaker_ && width == uprightWidth_ && height == uprightHeight_) return okStatus();
  frameMaker_.reset();
  auto maker = FrameMaker::create(width, height, layout.format.order, settings_.outputWidth,
                                  settings_.outputHeight);
  if (!maker.ok()) return stopped(maker.error().localizedDescription);
  frameMaker_ = std::move(maker).value();
  uprightWidth_ = width;
  uprightHeight_ = height;
  return okStatus();
}

// A copy is done: its picture becomes the one to make a frame of.
Status ScreencopySession::finishCopy() {
  CopyRequest& request = *request_;
  const ShmLayout& layout = *layout_;
  const bool inverted = (request.flags & ZWLR_SCREENCOPY_FRAME_V1_FLAGS_Y_INVERT) != 0;
  // The copy is the output's picture as the output turns it, stored bottom row first when
  // inverted.
  Orientation orientation = this->orientation();
  if (inverted) orientation = frames::combined(orientation, Orientation::flipped180);
  if (Status made = makerFor(orientation); !made.ok()) return made;
  // Damage boxes are in the copy's pixels; an upside-down copy is taken as changed everywhere.
  Damage damaged;
  if (!inverted) {
    for (const Box& box : request.damage) {
      const auto clip = [](std::uint32_t first, std::uint32_t size, std::uint32_t limit) {
        const std::uint32_t from = std::min(first, limit);
        return std::pair<int, int>(
            static_cast<int>(from),
            static_cast<int>(std::min<std::uint64_t>(std::uint64_t{first} + size, limit) - from));
      };
      const auto [x, boxWidth] = clip(box.x, box.width, layout.width);
      const auto [y, boxHeight] = clip(box.y, box.height, layout.height);
      damaged.add(x, y, boxWidth, boxHeight);
    }
  }
  bool known = !inverted && !request.damage.empty();
  const std::uint8_t* pixels = pictures_[request.shmIndex]->pixels();
  const auto height = static_cast<int>(layout.height);
  if (!known) damaged.add(0, 0, static_cast<int>(layout.width), height);
  // A fullscreen window that sway shows directly is reported changed everywhere on every copy,
  // also while it stays still: such damage is narrowed to the rows that differ from the copy
  // before, which the other buffer still holds. Both are compared as stored, so only when they
  // are stored the same way; the columns stay as reported.
  if (previousCopy_ && previousOrientation_ == orientation &&
      frames::worthComparing(damaged.rows, height)) {
    damaged.rows = frames::changedRows(pixels, layout.stride, pictures_[*previousCopy_]->pixels(),
                                       layout.stride, std::size_t{layout.width} * 4, damaged.rows);
    known = true;
  }
  previousCopy_ = request.shmIndex;
  previousOrientation_ = orientation;
  latestPicture_ = request.shmIndex;
  // Nothing changed: the frame made last shows this picture already. A picture still waiting
  // for a frame is pointed at its new place, since the next copy may go into the old one.
  if (!known || !damaged.empty() || frameMaker_->hasNewPicture()) {
    frameMaker_->pictureChanged(
        {.pixels = pixels, .stride = layout.stride, .orientation = orientation},
        known ? &damaged : nullptr);
  }
  request_.reset();
  if (counters_) counters_->copies.fetch_add(1, std::memory_order_relaxed);
  return okStatus();
}

// Makes the newest copy into a frame in a pool buffer; false while every buffer is held.
bool ScreencopySession::deliver(const FrameSink& sink) {
  std::uint64_t rows = 0;
  std::shared_ptr<Nv12PixelBuffer> buffer = frameMaker_->makeFrame(pool_, &rows);
  if (!buffer) return false;
  if (counters_) {
    counters_->convertedRows.fetch_add(rows, std::memory_order_relaxed);
    counters_->frames.fetch_add(1, std::memory_order_relaxed);
  }
  sink(FrameStatus::complete, std::move(buffer));
  return true;
}

// Moves the copy asked for on by what the compositor said.
Status ScreencopySession::handleRequest() {
  if (!request_) return okStatus();
  CopyRequest& request = *request_;
  if (request.failed) {
    request_.reset();
    if (++failedCopies_ >= failedCopiesLimit) {
      return stopped("The Wayland compositor failed " + std::to_string(failedCopiesLimit) +
                     " copies in a row");
    }
    schedule_.retryLater(DispatchClock::now());
    return okStatus();
  }
  if (request.ready) {
    failedCopies_ = 0;
    // Counted from when the compositor made the picture, not from when its copy arrived: the
    // next one is then due on the compositor's own frame grid.
    schedule_.frameGrabbed(request.presented.value_or(DispatchClock::now()));
    askEarly_ = true;
    return finishCopy();
  }
  if (awaitsCopy() && DispatchClock::now() >= copyAskedAt()) return takeOffers();
  return okStatus();
}

Status ScreencopySession::run(const FrameSink& sink, int wakeFd,
                              const std::atomic<bool>& stopRequested) {
  sink(FrameStatus::started, nullptr);
  wl_display* display = connection_->display();
  for (;;) {
    if (stopRequested.load(std::memory_order_acquire)) return okStatus();
    if (wl_display_dispatch_pending(display) < 0) {
      return stopped(connection_->lostError().localizedDescription);
    }
    if (!outputPresent()) return outputGone();
    if (Status handled = handleRequest(); !handled.ok()) return handled;

    const DispatchTime now = DispatchClock::now();
    // The next copy's buffers are asked about at once after a copy, so that the copy itself
    // can go out as soon as the rate allows; the compositor then holds it until something
    // changes, so a still picture costs nothing. After a failure, only at the next interval.
    if (!request_ && (askEarly_ || now >= schedule_.allowedAt())) {
      askEarly_ = false;
      requestCopy();
      continue;
    }
    if (pictureWaits() && (!waitingForPool_ || now >= schedule_.allowedAt())) {
      waitingForPool_ = !deliver(sink);
      if (waitingForPool_) schedule_.retryLater(now);
      continue;
    }

    std::optional<DispatchTime> deadline;
    if (!request_ || pictureWaits()) deadline = schedule_.allowedAt();
    if (awaitsCopy()) deadline = deadline ? std::min(*deadline, copyAskedAt()) : copyAskedAt();
    if (Status waited = wait(deadline, wakeFd); !waited.ok()) return waited;
  }
}

Status ScreencopySession::wait(std::optional<DispatchTime> deadline, int wakeFd) {
  wl_display* display = connection_->display();
  if (wl_display_prepare_read(display) != 0) return okStatus();  // events to dispatch first
  if (wl_display_flush(display) < 0 && errno != EAGAIN) {
    wl_display_cancel_read(display);
    return stopped(connection_->lostError().localizedDescription);
  }
  pollfd fds[2] = {{wl_display_get_fd(display), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // A wait that fails only ends early: the loop looks at the stream again.
  const Result<int> ready = waitForDescriptors(fds, deadline);
  if (ready.ok() && *ready > 0 && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
    if (wl_display_read_events(display) < 0) {
      return stopped(connection_->lostError().localizedDescription);
    }
    return okStatus();
  }
  wl_display_cancel_read(display);
  return okStatus();
}

// ---- The stream ----

// The screencopy capture on the stream's thread.
Status runCapture(const SocketLocation& location, CaptureCounters* counters,
                  const Settings& settings, frames::CaptureThread& thread) {
  Result<std::unique_ptr<Connection>> opened = Connection::open(location);
  if (!opened.ok()) return std::move(opened).error();
  auto session = std::make_unique<ScreencopySession>(std::move(opened).value(), settings, counters);
  if (Status ready = session->setUp(); !ready.ok()) return ready;
  if (thread.stopRequested().load(std::memory_order_acquire)) return okStatus();
  thread.started(okStatus());
  // The session, and with it the compositor's resources, goes before anyone hears of a stop.
  return session->run(thread.sink(), thread.wakeFd(), thread.stopRequested());
}

}  // namespace

std::unique_ptr<Stream> makeStream(const SocketLocation& location, const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate, CaptureCounters* counters) {
  return frames::makeThreadedStream(
      {.service = "Wayland",
       .thread = "wl-capture",
       .queueLabel = "com.talvenor.screen-capture.wayland.stream-callbacks"},
      filter, configuration, delegate,
      [location, counters](const Settings& settings, frames::CaptureThread& thread) {
        return runCapture(location, counters, settings, thread);
      });
}

}  // namespace talvenor::platform::wayland
