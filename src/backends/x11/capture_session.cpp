#include "backends/x11/capture_session.h"

#include <poll.h>
#include <unistd.h>
#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "backends/x11/change_tracker.h"
#include "backends/x11/cursor_overlay.h"
#include "backends/x11/screen_grabber.h"
#include "backends/x11/server_connection.h"
#include "backends/x11/xcb_owners.h"
#include "frames/frame_maker.h"
#include "frames/frame_schedule.h"
#include "frames/pixel_buffer_pool.h"
#include "platform/descriptions.h"
#include "platform/dispatch.h"
#include "platform/wait.h"

namespace talvenor::platform::x11 {

using base::Error;
using base::okStatus;
using base::Result;
using base::Status;
using frames::Damage;
using frames::FrameConverterOptions;
using frames::FrameMaker;
using frames::FrameSchedule;
using frames::Nv12PixelBuffer;
using frames::PixelBufferPool;
using frames::RowSet;
using frames::RowSpan;

namespace {

// Scaling a picture larger than 1080p to a size other than a half, two thirds or a third of it
// can take much of a 60 Hz frame on one core, so swscale gets slice threads; the one-pass ratios
// ignore them. (Figures in bench/RESULTS.md.)
constexpr std::uint64_t largePicturePixels = std::uint64_t{2} * 1920 * 1080;
constexpr int largePictureScalerThreads = 4;

// The next look at a picture that is polled, on a steady grid.
DispatchTime nextPollTime(DispatchTime due, DispatchTime now, std::chrono::nanoseconds interval) {
  const auto slack = std::min<std::chrono::nanoseconds>(FrameSchedule::cadenceSlack, interval / 8);
  return std::max(due + interval, now + interval - slack);
}

std::optional<std::uint8_t> firstEventOf(xcb_connection_t* connection, xcb_extension_t* id) {
  const xcb_query_extension_reply_t* extension = xcb_get_extension_data(connection, id);
  if (!extension || !extension->present) return std::nullopt;
  return extension->first_event;
}

class X11CaptureSession final : public CaptureSession {
 public:
  X11CaptureSession(ServerConnection server, DisplayDescription display,
                    const CaptureSettings& settings)
      : server_(std::move(server)),
        connection_(server_.connection.get()),
        display_(std::move(display)),
        geometry_{display_.x, display_.y, display_.width, display_.height},
        settings_(settings),
        pool_(static_cast<std::size_t>(settings.outputWidth),
              static_cast<std::size_t>(settings.outputHeight), settings.queueDepth) {}

  Status setUp();
  Status run(const FrameSink& sink, int wakeFd, const std::atomic<bool>& stopRequested) override;

 private:
  enum class Capture { delivered, skipped, failed };
  // How a picture is read: whole each time, or, once the segment keeps one of this place, only
  // the rows damaged since into it.
  enum class Update { wholePicture, changedRows };

  Status configureFor(const OutputGeometry& geometry);
  Update chooseUpdate() const;
  void watchLayout();
  void handleEvent(const xcb_generic_event_t& event);
  Status followLayout();
  Capture captureFrame(const FrameSink& sink);
  bool grabWholePicture();
  bool grabChangedRows();
  void waitForWork(std::optional<DispatchTime> deadline, int wakeFd);
  Error displayGone() const { return platform::displayGone(display_.name, display_.displayID); }
  // The stream stopped for `reason`: the display named as the lister names it.
  Error stopped(const Error& reason) const {
    return captureStopped(reason.localizedDescription, display_.name, display_.displayID);
  }

  // Declared first so it goes last: everything below holds server resources.
  ServerConnection server_;
  xcb_connection_t* connection_;
  DisplayDescription display_;
  OutputGeometry geometry_;
  CaptureSettings settings_;
  std::optional<std::uint8_t> randrEvent_;
  std::unique_ptr<ChangeTracker> changes_;  // null without DAMAGE: the picture is polled
  std::unique_ptr<ScreenGrabber> grabber_;
  std::unique_ptr<CursorOverlay> cursor_;
  std::unique_ptr<FrameMaker> maker_;
  PixelBufferPool pool_;
  Update update_ = Update::wholePicture;  // chosen for each geometry
  // The segment holds the picture at this place as of the last grab, which the next may then
  // bring up to date in the rows damaged since.
  bool pictureKept_ = false;

  bool dirty_ = true;           // the picture changed since the last frame
  bool layoutChanged_ = false;  // RandR said something moved
};

Status X11CaptureSession::setUp() {
  xcb_prefetch_extension_data(connection_, &xcb_damage_id);
  xcb_prefetch_extension_data(connection_, &xcb_randr_id);
  changes_ = ChangeTracker::create(connection_, display_.root, geometry_);
  watchLayout();
  if (settings_.showsCursor) cursor_ = CursorOverlay::create(connection_);
  return configureFor(geometry_);
}

void X11CaptureSession::watchLayout() {
  randrEvent_ = firstEventOf(connection_, &xcb_randr_id);
  if (!randrEvent_) return;
  xcb_randr_select_input(connection_, display_.root,
                         XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                             XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
}

// One SHM segment and one frame maker per display size, and the way pictures are read at this
// geometry.
Status X11CaptureSession::configureFor(const OutputGeometry& geometry) {
  // A picture elsewhere on the root: the kept picture is of the old place, and so is every
  // buffer's frame, which the whole picture read next tells the maker.
  if (changes_) changes_->follow(geometry);
  pictureKept_ = false;
  if (grabber_ && grabber_->width() == geometry.width && grabber_->height() == geometry.height) {
    update_ = chooseUpdate();
    return okStatus();
  }
  grabber_.reset();  // the old segment goes before the new one is made
  maker_.reset();
  FrameConverterOptions options;
  if (std::uint64_t{geometry.width} * geometry.height > largePicturePixels) {
    options.scalerThreads = largePictureScalerThreads;
  }
  // The server's pixels are B, G, R, X (the grabber refuses others).
  auto maker = FrameMaker::create(static_cast<int>(geometry.width),
                                  static_cast<int>(geometry.height), frames::ByteOrder{},
                                  settings_.outputWidth, settings_.outputHeight, options);
  if (!maker.ok()) return std::move(maker).error();
  Result<std::unique_ptr<ScreenGrabber>> grabber =
      ScreenGrabber::create(connection_, display_.root, static_cast<std::uint16_t>(geometry.width),
                            static_cast<std::uint16_t>(geometry.height), settings_.grabMethod);
  if (!grabber.ok()) return std::move(grabber).error();
  grabber_ = std::move(grabber).value();
  maker_ = std::move(maker).value();
  update_ = chooseUpdate();
  return okStatus();
}

// Rows can be read alone where damage says which rows changed, the picture stays in shared
// memory, the maker converts only the rows a buffer missed, and no pointer is blended into the
// picture.
X11CaptureSession::Update X11CaptureSession::chooseUpdate() const {
  const bool rows = changes_ && changes_->reportsRows() && !cursor_ && grabber_->keepsPicture() &&
                    maker_->updatesRows();
  return rows ? Update::changedRows : Update::wholePicture;
}

Status X11CaptureSession::run(const FrameSink& sink, int wakeFd,
                              const std::atomic<bool>& stopRequested) {
  const std::chrono::nanoseconds interval = settings_.minimumFrameInterval;
  // Without DAMAGE the picture is looked at every interval; a shown pointer too, since moving it
  // damages nothing.
  const bool polls = !changes_ || cursor_;
  sink(FrameStatus::started, nullptr);
  FrameSchedule schedule(interval, DispatchClock::now());
  DispatchTime nextPoll = schedule.allowedAt();
  dirty_ = true;

  for (;;) {
    if (stopRequested.load(std::memory_order_acquire)) return okStatus();
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(connection_)}) handleEvent(*event);
    if (xcb_connection_has_error(connection_)) return stopped(connectionLost(server_.label));
    if (layoutChanged_) {
      layoutChanged_ = false;
      if (Status followed = followLayout(); !followed.ok()) return followed;
    }

    const DispatchTime now = DispatchClock::now();
    if (polls && now >= nextPoll) {
      if (!changes_) dirty_ = true;
      if (cursor_ && cursor_->refresh()) dirty_ = true;
      nextPoll = nextPollTime(nextPoll, now, interval);
    }
    if (dirty_ && now >= schedule.allowedAt()) {
      switch (captureFrame(sink)) {
        case Capture::delivered:
          dirty_ = false;
          schedule.frameGrabbed(now);
          break;
        case Capture::skipped:  // every buffer is still held: try again next interval
          schedule.retryLater(now);
          break;
        case Capture::failed:  // the rectangle may have moved under us
          layoutChanged_ = true;
          schedule.retryLater(now);
          break;
      }
      continue;  // the grab's round trip may have brought events
    }

    std::optional<DispatchTime> deadline;
    if (dirty_) deadline = schedule.allowedAt();
    if (polls) deadline = deadline ? std::min(*deadline, nextPoll) : nextPoll;
    waitForWork(deadline, wakeFd);
  }
}

void X11CaptureSession::handleEvent(const xcb_generic_event_t& event) {
  if (changes_ && changes_->isChange(event)) {
    dirty_ = true;
    return;
  }
  const std::uint8_t type = event.response_type & 0x7f;
  if (randrEvent_ && (type == *randrEvent_ + XCB_RANDR_SCREEN_CHANGE_NOTIFY ||
                      type == *randrEvent_ + XCB_RANDR_NOTIFY)) {
    layoutChanged_ = true;
  }
  // Anything else, X errors of unchecked requests included, is of no interest: each request
  // whose result matters is checked where it is made.
}

Status X11CaptureSession::followLayout() {
  const std::optional<OutputGeometry> geometry = currentGeometry(connection_, display_);
  if (xcb_connection_has_error(connection_)) return stopped(connectionLost(server_.label));
  if (!geometry) return displayGone();
  if (*geometry == geometry_) return okStatus();
  // A new mode: same output size, the new picture scaled into it.
  if (Status configured = configureFor(*geometry); !configured.ok()) {
    return stopped(configured.error());
  }
  geometry_ = *geometry;
  dirty_ = true;
  return okStatus();
}

X11CaptureSession::Capture X11CaptureSession::captureFrame(const FrameSink& sink) {
  // Nothing is read while every buffer is held.
  std::shared_ptr<Nv12PixelBuffer> buffer = pool_.acquire();
  if (!buffer) return Capture::skipped;
  // Once the segment keeps the picture, the damage since each subtract is handed over.
  const bool inRows = update_ == Update::changedRows && pictureKept_;
  if (changes_) {
    changes_->subtract(inRows ? ChangeTracker::Handover::rows : ChangeTracker::Handover::none);
  }
  if (cursor_) cursor_->refresh();
  if (!(inRows ? grabChangedRows() : grabWholePicture())) {
    pictureKept_ = false;
    return Capture::failed;
  }
  std::shared_ptr<Nv12PixelBuffer> frame = maker_->makeFrame(pool_, std::move(buffer));
  if (!frame) return Capture::skipped;
  sink(FrameStatus::complete, std::move(frame));
  return Capture::delivered;
}

// Reads the whole picture, the pointer blended in, as changed everywhere.
bool X11CaptureSession::grabWholePicture() {
  std::uint8_t* picture = grabber_->grab(static_cast<std::int16_t>(geometry_.x),
                                         static_cast<std::int16_t>(geometry_.y));
  if (!picture) return false;
  const std::size_t stride = grabber_->stride();
  if (cursor_) {
    cursor_->drawInto(picture, stride, geometry_.x, geometry_.y, geometry_.width, geometry_.height);
  }
  maker_->pictureChanged({.pixels = picture, .stride = stride}, nullptr);
  // A grab through the socket, after the server could not fill the segment, keeps nothing.
  if (update_ == Update::changedRows && !grabber_->keepsPicture()) update_ = chooseUpdate();
  pictureKept_ = update_ == Update::changedRows;
  return true;
}

// Brings the kept picture up to date in the rows damaged since the last subtract, which every
// buffer holding an earlier frame has then missed.
bool X11CaptureSession::grabChangedRows() {
  std::optional<RowSet> damaged = changes_->damagedRows();
  if (!damaged) return false;
  if (!damaged->empty() && !grabber_->grabRows(static_cast<std::int16_t>(geometry_.x),
                                               static_cast<std::int16_t>(geometry_.y), *damaged)) {
    return false;
  }
  // DAMAGE's rows are what matters to a picture that is never turned; its columns are taken
  // whole.
  Damage damage;
  damage.rows = std::move(*damaged);
  damage.columns.add(RowSpan{0, static_cast<int>(grabber_->width())});
  maker_->pictureChanged({.pixels = grabber_->picture(), .stride = grabber_->stride()}, &damage);
  return true;
}

void X11CaptureSession::waitForWork(std::optional<DispatchTime> deadline, int wakeFd) {
  xcb_flush(connection_);
  pollfd fds[2] = {{xcb_get_file_descriptor(connection_), POLLIN, 0}, {wakeFd, POLLIN, 0}};
  // XCB has no timed wait: wait on its socket instead. Whatever woke the wait, or its failing,
  // the loop looks at the connection and the stop request again.
  static_cast<void>(waitForDescriptors(fds, deadline));
}

}  // namespace

Result<std::unique_ptr<CaptureSession>> CaptureSession::open(
    const std::optional<std::string>& displayName, const CaptureSettings& settings) {
  Result<ServerConnection> connected = connectToServer(displayName);
  if (!connected.ok()) return std::move(connected).error();
  ServerConnection& server = *connected;
  std::vector<DisplayDescription> displays = queryDisplays(server.connection.get());
  if (xcb_connection_has_error(server.connection.get())) return connectionLost(server.label);
  const auto display =
      std::find_if(displays.begin(), displays.end(), [&](const DisplayDescription& candidate) {
        return candidate.displayID == settings.displayID;
      });
  if (display == displays.end()) {
    return noSuchDisplay("The X server \"" + server.label + "\"", settings.displayID);
  }
  auto session = std::make_unique<X11CaptureSession>(std::move(server), *display, settings);
  if (Status set = session->setUp(); !set.ok()) return std::move(set).error();
  return session;
}

}  // namespace talvenor::platform::x11
