#include "backends/x11/x11_stream.h"

#include <utility>

#include "backends/x11/capture_session.h"
#include "backends/x11/server_connection.h"
#include "frames/threaded_stream.h"
#include "platform/bounded_call.h"
#include "platform/dispatch.h"

namespace talvenor::platform::x11 {

using base::Error;
using base::okStatus;
using base::Result;
using base::Status;
namespace {

// The X11 capture on the stream's thread: open the session (bounded, since the server may never
// answer), then run it.
Status runCapture(const std::optional<std::string>& displayName, GrabMethod method,
                  const frames::StreamSettings& stream, frames::CaptureThread& thread) {
  const CaptureSettings settings{
      .displayID = stream.displayID,
      .outputWidth = stream.outputWidth,
      .outputHeight = stream.outputHeight,
      .minimumFrameInterval = stream.minimumFrameInterval,
      .queueDepth = stream.queueDepth,
      .showsCursor = stream.showsCursor,
      .grabMethod = method,
  };
  // Opening waits on the server, which may never answer: it runs on a thread of its own, with
  // its own copies, so a stream can give up on it at startLimit or when it is destroyed.
  auto bounded = callWithin(
      DispatchClock::now() + startLimit,
      [displayName, settings] { return CaptureSession::open(displayName, settings); },
      thread.stopToken());
  switch (bounded.outcome) {
    case CallOutcome::cancelled:
      return okStatus();
    case CallOutcome::timedOut:
      return startTimedOut(displayName);
    case CallOutcome::noThread:
      return Error{"The capture could not start its thread."};
    case CallOutcome::finished:
      break;
  }
  Result<std::unique_ptr<CaptureSession>>& opened = *bounded.value;
  if (!opened.ok()) return std::move(opened).error();
  std::unique_ptr<CaptureSession> session = std::move(opened).value();
  thread.started(okStatus());
  // The session, and with it the X resources, goes before anyone hears of a stop.
  return session->run(thread.sink(), thread.wakeFd(), thread.stopRequested());
}

}  // namespace

std::unique_ptr<Stream> makeStream(std::optional<std::string> displayName, GrabMethod method,
                                   const ContentFilter& filter,
                                   const StreamConfiguration& configuration,
                                   StreamDelegate& delegate) {
  return frames::makeThreadedStream(
      {.service = "X11",
       .thread = "x11-capture",
       .queueLabel = "com.talvenor.screen-capture.x11.stream-callbacks"},
      filter, configuration, delegate,
      [displayName = std::move(displayName), method](const frames::StreamSettings& settings,
                                                     frames::CaptureThread& thread) {
        return runCapture(displayName, method, settings, thread);
      });
}

}  // namespace talvenor::platform::x11
