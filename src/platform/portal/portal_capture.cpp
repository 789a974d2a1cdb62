#include "platform/portal/portal_capture.h"

#include <wayland-client.h>

#include <algorithm>
#include <cstdio>
#include <utility>

#include "platform/dispatch.h"
#include "platform/frames/frame_maker.h"
#include "platform/frames/frame_schedule.h"
#include "platform/frames/pixel_buffer_pool.h"
#include "platform/frames/threaded_stream.h"
#include "platform/portal/pipewire_stream.h"
#include "platform/portal/restore_tokens.h"
#include "platform/portal/screen_cast_portal.h"
#include "platform/wayland/output_list.h"

namespace talvenor::platform::portal {
namespace {

using Settings = frames::StreamSettings;

// How long the stream may take from the portal's answer to its first agreed format.
constexpr std::chrono::seconds negotiationLimit{10};
// How long a start waits for another start of the same display to be done with the kept grant:
// that one is at the portal for a few round trips, or has the dialog up.
constexpr std::chrono::seconds grantWaitLimit{20};

constexpr char monitorGone[] = "The selected monitor is no longer available.";

std::string hexadecimal(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%x", value);
  return text;
}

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

// The monitor's stream once the portal has given it: PipeWire's pictures made into frames at
// most once an interval, while the compositor, the portal and PipeWire all keep it going.
class PortalCapture {
 public:
  PortalCapture(const Settings& settings, wayland::OutputDescription output,
                std::unique_ptr<wayland::Connection> compositor,
                std::unique_ptr<ScreenCastSession> session)
      : settings_(settings),
        output_(std::move(output)),
        compositor_(std::move(compositor)),
        session_(std::move(session)),
        pool_(static_cast<std::size_t>(settings.outputWidth),
              static_cast<std::size_t>(settings.outputHeight), settings.queueDepth),
        schedule_(settings.minimumFrameInterval, DispatchClock::now()) {}

  Status connect(UniqueFd remote, std::uint32_t node, int wakeFd);
  Status awaitFormat(const std::atomic<bool>& stopRequested);
  Status run(const frames::FrameSink& sink, const std::atomic<bool>& stopRequested);

 private:
  Error stopped(const std::string& why) const {
    return Error{"The capture of the display \"" + output_.name + "\" (" +
                 hexadecimal(settings_.displayID) + ") stopped: " + why + "."};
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
};

Status PortalCapture::connect(UniqueFd remote, std::uint32_t node, int wakeFd) {
  auto connected = PipeWireStream::connect(
      std::move(remote), node, framesPerSecond(settings_.minimumFrameInterval),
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
  if (session_->closed()) return stopped("the desktop portal closed the screen-cast session");
  if (!outputPresent()) {
    return Error{"The display \"" + output_.name + "\" (" + hexadecimal(settings_.displayID) +
                 ") was disconnected or switched off."};
  }
  return okStatus();
}

void PortalCapture::takePicture(const StreamPicture& picture) {
  if (!maker_ || picture.width != pictureWidth_ || picture.height != pictureHeight_ ||
      !(picture.order == pictureOrder_)) {
    // A new size or order: a new converter, and every pool buffer converted whole again.
    maker_.reset();
    auto made = frames::FrameMaker::create(picture.width, picture.height, picture.order,
                                           settings_.outputWidth, settings_.outputHeight);
    if (!made.ok()) {
      if (!problem_) problem_ = made.error().localizedDescription;
      return;
    }
    maker_ = std::move(made).value();
    pictureWidth_ = picture.width;
    pictureHeight_ = picture.height;
    pictureOrder_ = picture.order;
    maker_->pictureChanged({picture.pixels, picture.stride, false}, nullptr);
    return;
  }
  maker_->pictureChanged({picture.pixels, picture.stride, false}, picture.changed);
}

Status PortalCapture::awaitFormat(const std::atomic<bool>& stopRequested) {
  const DispatchTime limit = DispatchClock::now() + negotiationLimit;
  while (!stream_->streaming()) {
    if (stopRequested.load(std::memory_order_acquire)) return okStatus();
    if (Status problem = lastProblem(); !problem.ok()) return problem;
    if (DispatchClock::now() >= limit) {
      return stopped("PipeWire agreed on no picture format within " +
                     std::to_string(negotiationLimit.count()) + " s");
    }
    if (Status iterated = stream_->iterate(millisecondsUntil(limit)); !iterated.ok()) {
      return stopped(iterated.error().localizedDescription);
    }
  }
  return okStatus();
}

Status PortalCapture::run(const frames::FrameSink& sink, const std::atomic<bool>& stopRequested) {
  sink(FrameStatus::started, nullptr);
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
      return stopped(iterated.error().localizedDescription);
    }
  }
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
  const RestoreTokens tokens = RestoreTokens::fromEnvironment();
  // Held from reading the grant until the new one is kept, or the start ended.
  auto grant =
      tokens.lock(settings.displayID, thread.stopRequested(), thread.wakeFd(), grantWaitLimit);
  if (!grant.ok()) {
    if (stop.requested->load()) return okStatus();
    return std::move(grant).error();
  }
  std::optional<std::string> token = tokens.load(settings.displayID);
  // Whatever else the file holds is worth nothing: dropped, and the dialog asks as at a first
  // start.
  if (!token) tokens.forget(settings.displayID);
  std::unique_ptr<ScreenCastSession> session;
  std::optional<PortalStream> stream;
  for (;;) {
    auto created = ScreenCastSession::create(stop);
    if (!created.ok()) {
      if (stop.requested->load()) return okStatus();
      return std::move(created).error();
    }
    session = std::move(created).value();
    auto started = session->start(token);
    if (!started.ok()) {
      // The portal spends a token when the session selects sources and writes it again only at
      // a Start that succeeds: a token that got that far and failed is worth nothing now.
      if (token && session->sourcesSelected()) tokens.forget(settings.displayID);
      if (session->stopRequested()) return okStatus();
      return std::move(started).error();
    }
    if (sameMonitor(*started, *output)) {
      stream = std::move(started).value();
      break;
    }
    // A grant that now gives another monitor is worth nothing: ask the user once more.
    if (!token) return Error{monitorGone};
    tokens.forget(settings.displayID);
    token.reset();
  }
  // Kept for the next start; one that cannot be kept only means the dialog comes again.
  if (stream->restoreToken) (void)tokens.store(settings.displayID, *stream->restoreToken);
  grant = TokenLock();

  auto remote = session->openPipeWireRemote();
  if (!remote.ok()) {
    if (session->stopRequested()) return okStatus();
    return std::move(remote).error();
  }
  auto capture = std::make_unique<PortalCapture>(settings, *output, std::move(compositor).value(),
                                                 std::move(session));
  if (Status connected = capture->connect(std::move(remote).value(), stream->node, thread.wakeFd());
      !connected.ok()) {
    return connected;
  }
  if (Status negotiated = capture->awaitFormat(thread.stopRequested()); !negotiated.ok()) {
    return negotiated;
  }
  if (thread.stopRequested().load(std::memory_order_acquire)) return okStatus();
  thread.started(okStatus());
  return capture->run(thread.sink(), thread.stopRequested());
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
