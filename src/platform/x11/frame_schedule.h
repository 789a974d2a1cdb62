#pragma once

// When the next frame may be grabbed. Two limits: a frame never comes sooner than an interval
// (less a little slack) after the one before, and over any stretch of time there is at most one
// frame an interval, plus one. The second is kept apart from the first so a frame that came late
// (the thread was not scheduled, the server was busy) does not push every later frame back:
// otherwise a picture drawn at a rate a little under the frame rate waits for the late frame's
// grid, up to a whole interval a frame, for seconds on end.

#include <algorithm>
#include <chrono>

#include "platform/dispatch.h"

namespace talvenor::platform::x11 {

class FrameSchedule {
 public:
  // A frame may come this much before its interval is up, so a picture that changes all the time
  // keeps the frame rate instead of losing the wake-up latency on every frame.
  static constexpr std::chrono::microseconds cadenceSlack{500};

  // The first frame may come at `start`.
  FrameSchedule(std::chrono::nanoseconds interval, DispatchTime start)
      : interval_(interval),
        slack_(std::min<std::chrono::nanoseconds>(cadenceSlack, interval / 8)),
        allowedAt_(start),
        earned_(start) {}

  DispatchTime allowedAt() const { return allowedAt_; }

  // A frame was grabbed at `now` (at or after allowedAt()).
  void frameGrabbed(DispatchTime now) {
    // `earned_` is when the frames so far would have come at exactly one an interval; the next
    // may run ahead of it by one interval at most.
    earned_ = std::max(earned_, now) + interval_;
    allowedAt_ = std::max(now + interval_ - slack_, earned_ - interval_);
  }

  // No frame came of a try at `now` (every buffer still held, or the grab refused): the next try
  // comes an interval later, and this one counts as nothing against the rate.
  void retryLater(DispatchTime now) { allowedAt_ = now + interval_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds slack_;
  DispatchTime allowedAt_;
  DispatchTime earned_;
};

}  // namespace talvenor::platform::x11
