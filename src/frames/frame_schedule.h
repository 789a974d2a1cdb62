#pragma once

// When the next frame may be grabbed: never sooner than an interval (less a little slack) after
// the one before, and never more than the slack ahead of one frame an interval since the last
// frame that came late.
//
// The consumer takes the latest frame on ticks of its own clock at the frame rate, whose phase
// is not known here. Two frames within one tick's interval lose the first, and frames that make
// up for a late one by coming sooner than an interval apart do exactly that as soon as they
// cross a tick: each interval they gain back is a picture lost. So a late frame (the thread was
// not scheduled, the picture changed late) starts the count afresh and nothing catches up; the
// lag it leaves fades as the drawing itself gives time, and shows only where it moves a frame
// past a tick.

#include <algorithm>
#include <chrono>

#include "platform/dispatch.h"

namespace talvenor::platform::frames {

class FrameSchedule {
 public:
  // A frame may come this much before its time, so a picture that changes all the time keeps
  // the frame rate instead of losing the wake-up latency on every frame.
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
    // `earned_` is when the next frame is due at one an interval, counted from the last frame
    // that came after its time; a frame may come at most the slack before it.
    earned_ = std::max(earned_, now) + interval_;
    allowedAt_ = std::max(now + interval_ - slack_, earned_ - slack_);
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

}  // namespace talvenor::platform::frames
