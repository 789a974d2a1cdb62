#include "backends/wayland/portal/portal_capture.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "backends/wayland/output_list.h"
#include "backends/wayland/portal/pipewire_stream.h"
#include "backends/wayland/portal/restore_tokens.h"
#include "backends/wayland/portal/screen_cast_portal.h"
#include "frames/frame_maker.h"
#include "frames/frame_schedule.h"
#include "frames/pixel_buffer_pool.h"
#include "frames/threaded_stream.h"
#include "platform/descriptions.h"
#include "platform/dispatch.h"

namespace talvenor::platform::portal {

using base::Error;
using base::okStatus;
using base::Result;
using base::Status;
using base::UniqueFd;
namespace {

using Settings = frames::StreamSettings;

// How long the stream may take from the portal's answer to its first agreed format.
constexpr std::chrono::seconds negotiationLimit{10};
// How long the portal may take to give the monitor again by its kept grant: a restored start
// has no dialog and is answered at once, so a longer wait is a dialog that nobody is there for.
constexpr std::chrono::seconds reopenAnswerLimit{5};
// How long a start waits for another start of the same display to be done with the kept grant:
// that one is at the portal for a few round trips, or has the dialog up.
constexpr std::chrono::seconds grantWaitLimit{20};

constexpr char monitorGone[] = "The selected monitor is no longer available.";

// Whether the portal's stream is the output asked for: the same place and size in the
// compositor's logical space, where the portal tells them.
bool sameMonitor(const PortalStream& stream, const wayland::OutputDescription& output) {
  if (stream.x && (*stream.x != output.x || *stream.y != output.y)) return false;
  if (stream.width && (*stream.width != static_cast<std::int64_t>(output.width) ||
                       *stream.height != static_cast<std::int64_t>(output.height))) {
    return false;
  }
  return true;
}

// Whether the compositor shows the output as it did: the same place, size and pixels.
bool sameLayout(const wayland::OutputDescription& a, const wayland::OutputDescription& b) {
  return a.x == b.x && a.y == b.y && a.width == b.width && a.height == b.height &&
         a.pixelWidth == b.pixelWidth && a.pixelHeight == b.pixelHeight;
}

int framesPerSecond(std::chrono::nanoseconds interval) {
  const auto rate = std::chrono::seconds(1) / std::max(interval, std::chrono::nanoseconds(1));
  return static_cast<int>(std::clamp<std::int64_t>(rate, 1, 1000));
}

int millisecondsUntil(DispatchTime when) {
  const auto left = when - DispatchClock::now();
  if (left <= std::chrono::nanoseconds::zero()) return 0;
  return static_cast<int>(
      std::min<std::int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 60'000));
}

// The portal's screen cast of one output: its session, the stream Start gave, and a connection
// to PipeWire that reaches that stream.
struct ScreenCast {
  std::unique_ptr<ScreenCastSession> session;
  PortalStream stream;
  UniqueFd remote;
};

// What the portal may do to give the output: at the start its dialog may come, for a person to
// answer; a reopen goes by the kept grant alone and never waits for a person.
enum class Asking { mayShowDialog, keptGrantOnly };

// The screen cast of `output`, by the display's kept grant, else (or when that grant now gives
// another monitor) by the portal's dialog where `asking` allows it. The grant Start gives is kept.
// After an error the caller sees whether a stop was requested.
Result<ScreenCast> openScreenCast(const wayland::OutputDescription& output, const StopSignal& stop,
                                  Asking asking) {
  const RestoreTokens tokens = RestoreTokens::fromEnvironment();
  // Held from reading the grant until the new one is kept, or the start ended.
  auto grant = tokens.lock(output.displayID, *stop.requested, stop.wakeFd, grantWaitLimit);
  if (!grant.ok()) return std::move(grant).error();
  std::optional<std::string> token = tokens.load(output.displayID);
  // Whatever else the file holds is worth nothing: dropped, and the dialog asks as at a first
  // start.
  if (!token) tokens.forget(output.displayID);
  if (asking == Asking::keptGrantOnly && !token) {
    return Error{"No grant of the monitor is kept to open its screen cast again."};
  }
  const auto answerWithin = asking == Asking::keptGrantOnly
                                ? std::optional<std::chrono::seconds>(reopenAnswerLimit)
                                : std::nullopt;
  std::unique_ptr<ScreenCastSession> session;
  std::optional<PortalStream> stream;
  for (;;) {
    auto created = ScreenCastSession::create(stop);
    if (!created.ok()) return std::move(created).error();
    session = std::move(created).value();
    auto started = session->start(token, answerWithin);
    if (!started.ok()) {
      // The portal spends a token when the session selects sources and writes it again only at
      // a Start that succeeds: a token that got that far and failed is worth nothing now.
      if (token && session->sourcesSelected()) tokens.forget(output.displayID);
      return std::move(started).error();
    }
    if (sameMonitor(*started, output)) {
      stream = std::move(started).value();
      break;
    }
    // A grant that now gives another monitor is worth nothing: ask the user once more.
    if (!token || asking == Asking::keptGrantOnly) return Error{monitorGone};
    tokens.forget(output.displayID);
    token.reset();
  }
  // Kept for the next start; one that cannot be kept only means the dialog comes again.
  if (stream->restoreToken) (void)tokens.store(output.displayID, *stream->restoreToken);
  grant = TokenLock();

  auto remote = session->openPipeWireRemote();
  if (!remote.ok()) return std::move(remote).error();
  return ScreenCast{std::move(session), *std::move(stream), std::move(remote).value()};
}

// The monitor's stream once the portal has given it: PipeWire's pictures made into frames at
// most once an interval, while the compositor, the portal and PipeWire all keep it going.
class PortalCapture {
 public:
  PortalCapture(const Settings& settings, std::unique_ptr<wayland::Connection> compositor)
      : settings_(settings),
        compositor_(std::move(compositor)),
        pool_(static_cast<std::size_t>(settings.outputWidth),
              static_cast<std::size_t>(settings.outputHeight), settings.queueDepth),
        schedule_(settings.minimumFrameInterval, DispatchClock::now()) {}

  // Reads the stream of `cast`, the screen cast of `output`.
  Status connect(wayland::OutputDescription output, ScreenCast cast, int wakeFd);
  // The output as it was when its stream was connected.
  const wayland::OutputDescription& output() const { return output_; }
  Status awaitFormat(const std::atomic<bool>& stopRequested);
  Status run(const frames::FrameSink& sink, const std::atomic<bool>& stopRequested);

  // Whether the error that ended awaitFormat() or run() is the end of the stream alone: its node
  // went away or the portal closed the session, with the compositor, the bus and PipeWire still
  // there. mutter ends a monitor's stream so whenever it reconfigures the monitor.
  bool streamEnded() const { return streamEnded_; }
  // Gives up the stream and the portal's session, and with them the picture, for a new
  // connect(); the frames already made stand.
  void close();
  // Reads what the compositor has said meanwhile (the stream's loop read it till now). A
  // compositor that is gone stops the capture with its own loss, whatever ended the stream.
  Status catchUp() {
    if (Status answered = compositor_->roundtrip(); !answered.ok()) {
      return stopped(answered.error().localizedDescription);
    }
    return okStatus();
  }
  Error disconnected() const { return displayGone(output_.name, settings_.displayID); }

 private:
  Error stopped(const std::string& why) const {
    return captureStopped(why, output_.name, settings_.displayID);
  }
  void takePicture(const StreamPicture& picture);
  void readCompositor();
  bool outputPresent() const;
  Status lastProblem();

  Settings settings_;
  wayland::OutputDescription output_;
  std::unique_ptr<wayland::Connection> compositor_;  // watched for the output and for its end
  std::unique_ptr<ScreenCastSession> session_;
  std::unique_ptr<PipeWireStream> stream_;  // after the session: goes first
  std::unique_ptr<frames::FrameMaker> maker_;
  int pictureWidth_ = 0;
  int pictureHeight_ = 0;
  frames::ByteOrder pictureOrder_;
  frames::PixelBufferPool pool_;
  frames::FrameSchedule schedule_;
  std::optional<std::string> problem_;  // why the stream cannot go on, once it cannot
  bool streamEnded_ = false;
};

Status PortalCapture::connect(wayland::OutputDescription output, ScreenCast cast, int wakeFd) {
  close();
  output_ = std::move(output);
  session_ = std::move(cast.session);
  auto connected = PipeWireStream::connect(
      std::move(cast.remote), cast.stream.node, framesPerSecond(settings_.minimumFrameInterval),
      static_cast<int>(output_.pixelWidth), static_cast<int>(output_.pixelHeight),
      [this](const StreamPicture& picture) { takePicture(picture); }, [this] { maker_.reset(); });
  if (!connected.ok()) return std::move(connected).error();
  stream_ = std::move(connected).value();
  // A stop request wakes the loop; what the portal and the compositor say is read as it comes.
  stream_->watch(wakeFd, [] {});
  stream_->watch(session_->busFd(), [this] {
    if (Status processed = session_->processMessages(); !processed.ok() && !problem_) {
      problem_ = processed.error().localizedDescription;
    }
  });
  stream_->watch(wl_display_get_fd(compositor_->display()), [this] { readCompositor(); });
  return okStatus();
}

void PortalCapture::close() {
  // The converter reads the picture in the stream's memory.
  maker_.reset();
  stream_.reset();
  session_.reset();
  problem_.reset();
  streamEnded_ = false;
}

void PortalCapture::readCompositor() {
  wl_display* display = compositor_->display();
  while (wl_display_prepare_read(display) != 0) {
    if (wl_display_dispatch_pending(display) < 0) break;
  }
  if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) {
    if (!problem_) problem_ = compositor_->lostError().localizedDescription;
  }
}

bool PortalCapture::outputPresent() const {
  for (const wayland::Global& global : compositor_->globals()) {
    if (global.name == output_.globalName) return true;
  }
  return false;
}

Status PortalCapture::lastProblem() {
  // Messages sd-bus read along with an earlier reply wait in its queue, never seen as the bus
  // descriptor becoming readable: handled here on each round.
  if (Status processed = session_->processMessages(); !processed.ok() && !problem_) {
    problem_ = processed.error().localizedDescription;
  }
  if (problem_) return stopped(*problem_);
  if (session_->closed()) {
    streamEnded_ = true;
    return stopped("The desktop portal closed the screen-cast session");
  }
  if (!outputPresent()) return disconnected();
  return okStatus();
}

void PortalCapture::takePicture(const StreamPicture& picture) {
  const frames::Picture stored{picture.pixels, picture.stride, picture.orientation};
  // The maker takes the picture's upright size.
  const bool swaps = frames::swapsSides(picture.orientation);
  const int width = swaps ? picture.height : picture.width;
  const int height = swaps ? picture.width : picture.height;
  if (!maker_ || width != pictureWidth_ || height != pictureHeight_ ||
      !(picture.order == pictureOrder_)) {
    // A new size or order: a new converter, and every pool buffer converted whole again.
    maker_.reset();
    auto made = frames::FrameMaker::create(width, height, picture.order, settings_.outputWidth,
                                           settings_.outputHeight);
    if (!made.ok()) {
      if (!problem_) problem_ = made.error().localizedDescription;
      return;
    }
    maker_ = std::move(made).value();
    pictureWidth_ = width;
    pictureHeight_ = height;
    pictureOrder_ = picture.order;
    maker_->pictureChanged(stored, nullptr);
    return;
  }
  maker_->pictureChanged(stored, picture.changed);
}

Status PortalCapture::awaitFormat(const std::atomic<bool>& stopRequested) {
  const DispatchTime limit = DispatchClock::now() + negotiationLimit;
  while (!stream_->streaming()) {
    if (stopRequested.load(std::memory_order_acquire)) return okStatus();
    if (Status problem = lastProblem(); !problem.ok()) return problem;
    if (DispatchClock::now() >= limit) {
      return stopped("PipeWire agreed on no picture format within " +
                     std::to_string(negotiationLimit.count()) + " seconds");
    }
    if (Status iterated = stream_->iterate(millisecondsUntil(limit)); !iterated.ok()) {
      streamEnded_ = stream_->ended();
      return stopped(iterated.error().localizedDescription);
    }
  }
  return okStatus();
}

Status PortalCapture::run(const frames::FrameSink& sink, const std::atomic<bool>& stopRequested) {
  for (;;) {
    if (stopRequested.load(std::memory_order_acquire)) return okStatus();
    if (Status problem = lastProblem(); !problem.ok()) return problem;
    int timeoutMs = -1;
    if (maker_ && maker_->hasNewPicture()) {
      const DispatchTime now = DispatchClock::now();
      if (now >= schedule_.allowedAt()) {
        if (std::shared_ptr<frames::Nv12PixelBuffer> frame = maker_->makeFrame(pool_)) {
          schedule_.frameGrabbed(now);
          // Made: the producer may have its buffer back.
          stream_->release();
          sink(FrameStatus::complete, std::move(frame));
          continue;
        }
        // Every buffer is held downstream: try again an interval later.
        schedule_.retryLater(now);
      }
      timeoutMs = millisecondsUntil(schedule_.allowedAt());
    }
    if (Status iterated = stream_->iterate(timeoutMs); !iterated.ok()) {
      streamEnded_ = stream_->ended();
      return stopped(iterated.error().localizedDescription);
    }
  }
}

// After the stream of a monitor that is still among the compositor's outputs ended (mutter
// ends it when it reconfigures the monitor, a new scale say), its screen cast opened again by the
// kept grant, and its format agreed; the last frame stands meanwhile. Ok also when a stop was
// requested. Otherwise the error to end with: the monitor gone, or `ending` when the monitor is
// as it was (someone stopped the cast) or the portal does not give it again without a person.
Status reopen(const wayland::SocketLocation& location, const Settings& settings,
              const StopSignal& stop, PortalCapture& capture, Status ending) {
  capture.close();
  if (Status caughtUp = capture.catchUp(); !caughtUp.ok()) return caughtUp;
  auto outputs = wayland::listOutputs(location);
  if (!outputs.ok()) return ending;
  const auto output = std::find_if(
      outputs->begin(), outputs->end(),
      [&](const wayland::OutputDescription& o) { return o.displayID == settings.displayID; });
  if (output == outputs->end()) return capture.disconnected();
  // A stream that ended while its monitor stayed as it was was stopped by someone (the user,
  // from the desktop's sharing indicator), not by a new layout: a kept grant must not undo that.
  if (sameLayout(*output, capture.output())) return ending;
  auto cast = openScreenCast(*output, stop, Asking::keptGrantOnly);
  if (!cast.ok()) return stop.requested->load() ? okStatus() : ending;
  if (Status connected = capture.connect(*output, std::move(cast).value(), stop.wakeFd);
      !connected.ok()) {
    return ending;
  }
  return capture.awaitFormat(*stop.requested);
}

// The portal capture on the stream's thread.
Status runCapture(const wayland::SocketLocation& location, const Settings& settings,
                  frames::CaptureThread& thread) {
  auto outputs = wayland::listOutputs(location);
  if (!outputs.ok()) return std::move(outputs).error();
  const auto output = std::find_if(
      outputs->begin(), outputs->end(),
      [&](const wayland::OutputDescription& o) { return o.displayID == settings.displayID; });
  if (output == outputs->end()) return Error{monitorGone};
  // Watched from before the portal is asked, so that an output that goes meanwhile is seen.
  auto compositor = wayland::Connection::open(location);
  if (!compositor.ok()) return std::move(compositor).error();

  const StopSignal stop{&thread.stopRequested(), thread.wakeFd()};
  auto cast = openScreenCast(*output, stop, Asking::mayShowDialog);
  if (!cast.ok()) {
    if (stop.requested->load()) return okStatus();
    return std::move(cast).error();
  }
  auto capture = std::make_unique<PortalCapture>(settings, std::move(compositor).value());
  if (Status connected = capture->connect(*output, std::move(cast).value(), thread.wakeFd());
      !connected.ok()) {
    return connected;
  }
  if (Status negotiated = capture->awaitFormat(thread.stopRequested()); !negotiated.ok()) {
    return negotiated;
  }
  if (thread.stopRequested().load(std::memory_order_acquire)) return okStatus();
  thread.started(okStatus());
  thread.sink()(FrameStatus::started, nullptr);
  Status ended = capture->run(thread.sink(), thread.stopRequested());
  while (!ended.ok() && capture->streamEnded()) {
    ended = reopen(location, settings, stop, *capture, std::move(ended));
    if (ended.ok()) ended = capture->run(thread.sink(), thread.stopRequested());
  }
  return ended;
}

}  // namespace

std::unique_ptr<Stream> makeStream(const wayland::SocketLocation& location,
                                   const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
  return frames::makeThreadedStream(
      {.service = "Wayland",
       .thread = "portal-capture",
       .queueLabel = "com.talvenor.screen-capture.portal.stream-callbacks"},
      filter, configuration, delegate,
      [location](const Settings& settings, frames::CaptureThread& thread) {
        return runCapture(location, settings, thread);
      });
}

}  // namespace talvenor::platform::portal
