#pragma once

// When the next frame may be grabbed: at one an interval in the long run, with one interval of
// credit for frames that came later than that (full at the start), and never two within half an
// interval.
//
// The consumer takes the latest frame on ticks of its own clock at the frame rate, whose phase
// is not known here. A picture that comes late (the drawing was late, the thread was not
// scheduled) is grabbed as soon as it comes, and the one after it as soon as that comes: making
// the next one wait a whole interval after the late one would push every picture after it past
// its tick until the drawing's own cadence gave the time back, which takes seconds when the
// drawing runs close to the frame rate. The credit bounds what the frames may gain back, so a
// picture that changes all the time still gets one frame an interval, and half an interval
// between any two keeps a burst of changes from becoming a burst of frames.

#include <algorithm>
#include <chrono>

#include "platform/dispatch.h"

namespace talvenor::platform::frames {

class FrameSchedule {
 public:
  // A frame may come this much before its time, so a picture that changes all the time keeps
  // the frame rate instead of losing the wake-up latency on every frame.
  static constexpr std::chrono::microseconds cadenceSlack{500};

  // The first frame may come at `start`. The credit is full then: the first frames are slow to
  // make (the first grab sets up what later ones reuse), and a drawing running close to the
  // frame rate would take seconds to give back what they left owing.
  FrameSchedule(std::chrono::nanoseconds interval, DispatchTime start)
      : interval_(interval),
        slack_(std::min<std::chrono::nanoseconds>(cadenceSlack, interval / 8)),
        allowedAt_(start),
        counted_(start - 2 * interval) {}

  DispatchTime allowedAt() const { return allowedAt_; }

  // A frame was grabbed at `now` (at or after allowedAt()).
  void frameGrabbed(DispatchTime now) {
    // `counted_` is the time the last frame counts for at one an interval. It lags the frames'
    // own times by at most an interval, which is all the credit a late frame leaves.
    counted_ = std::max(counted_ + interval_, now - interval_);
    allowedAt_ = std::max(now + interval_ / 2, counted_ + interval_ - slack_);
  }

  // No frame came of a try at `now` (every buffer still held, or the grab refused): the next try
  // comes an interval later, and this one counts as nothing against the rate.
  void retryLater(DispatchTime now) { allowedAt_ = now + interval_; }

 private:
  std::chrono::nanoseconds interval_;
  std::chrono::nanoseconds slack_;
  DispatchTime allowedAt_;
  DispatchTime counted_;
};

}  // namespace talvenor::platform::frames
