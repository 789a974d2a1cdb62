// The frame schedule on a clock of its own: when a capture may grab the next frame of a picture
// that changes at given times.

#include "frames/frame_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
#include <utility>
#include <vector>

namespace talvenor::platform::frames {
namespace {

// When a capture grabs for a picture that changes at `changesMs` (sorted): each change is grabbed
// at once if the schedule allows, else as soon as it does, together with every change until then.
std::vector<double> grabTimesMs(double intervalMs, const std::vector<double>& changesMs) {
  const auto at = [origin = DispatchTime{}](double ms) {
    return origin + std::chrono::nanoseconds(std::llround(ms * 1e6));
  };
  const auto msOf = [](DispatchTime time) {
    return std::chrono::duration<double, std::milli>(time.time_since_epoch()).count();
  };
  FrameSchedule schedule(at(intervalMs) - at(0), at(0));
  std::vector<double> grabs;
  for (const double change : changesMs) {
    if (!grabs.empty() && change <= grabs.back()) continue;
    const double grab = std::max(change, msOf(schedule.allowedAt()));
    schedule.frameGrabbed(at(grab));
    grabs.push_back(grab);
  }
  return grabs;
}

TEST(FrameScheduleTest, GrabsEachChangeAsSoonAsTheFrameIntervalAllows) {
  struct Case {
    const char* description;
    std::vector<double> changesMs;
    std::vector<double> grabsMs;
  };
  // A 10 ms interval, so 0.5 ms of slack.
  const Case cases[] = {
      {"a picture drawn a little slower than the frame rate is grabbed as each drawing comes",
       {0, 10.2, 20.4, 30.6},
       {0, 10.2, 20.4, 30.6}},
      {"a change just after a frame waits half an interval, not for another change",
       {0, 1},
       {0, 5}},
      {"changes that keep coming use up the credit, then come one an interval less the slack",
       {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17,
        18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35},
       {0, 5, 10, 19.5, 29.5, 39.5}},
      {"a late first frame leaves no lag: each change after it is grabbed as it comes",
       {3, 10.2, 20.4, 30.6, 40.8, 51},
       {3, 10.2, 20.4, 30.6, 40.8, 51}},
      {"after a pause the next change is grabbed at once, and one just after it half an interval "
       "later",
       {0, 500, 500.5},
       {0, 500, 505}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<double> grabs = grabTimesMs(10, c.changesMs);
    ASSERT_EQ(grabs.size(), c.grabsMs.size());
    for (std::size_t i = 0; i < grabs.size(); ++i) EXPECT_NEAR(grabs[i], c.grabsMs[i], 1e-6) << i;
  }
}

// A consumer taking the latest frame at the frame rate loses one whenever two come within one of
// its intervals: frames may run ahead of one an interval, counted from any frame on, by no more
// than one interval of credit and the slack, and never come within half an interval of each other.
TEST(FrameScheduleTest, FramesRunAheadOfOneAnIntervalByAtMostOneInterval) {
  struct Case {
    const char* description;
    std::vector<double> changesMs;
  };
  std::vector<double> always, pauseThenAlways, lateThenSteady, jittered;
  for (int i = 0; i < 5'000; ++i) always.push_back(i * 0.1);  // every 0.1 ms for 0.5 s
  pauseThenAlways.push_back(0);
  for (int i = 0; i < 5'000; ++i) pauseThenAlways.push_back(1'000 + i * 0.1);
  for (int i = 0; i < 50; ++i) lateThenSteady.push_back((i == 0 ? 6 : 0) + i * 10.02);
  std::mt19937 random(60);
  std::uniform_real_distribution<double> jitter(-3, 3);
  for (int i = 0; i < 200; ++i) jittered.push_back(i * 10.02 + jitter(random));
  std::sort(jittered.begin(), jittered.end());
  const Case cases[] = {
      {"a picture that changes all the time", always},
      {"a picture that changes all the time after a pause", pauseThenAlways},
      {"a drawing a little slower than the frame rate, its first frame late", lateThenSteady},
      {"a drawing whose changes come up to 3 ms early or late", jittered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<double> grabs = grabTimesMs(10, c.changesMs);
    ASSERT_GE(grabs.size(), 40u);
    for (std::size_t i = 0; i < grabs.size(); ++i) {
      if (i > 0) {
        ASSERT_GE(grabs[i] - grabs[i - 1], 5 - 1e-6) << "frames " << i - 1 << " and " << i;
      }
      for (std::size_t j = i + 1; j < grabs.size(); ++j) {
        ASSERT_GE(grabs[j] - grabs[i], static_cast<double>(j - i - 1) * 10 - 0.5 - 1e-6)
            << "frames " << i << " and " << j;
      }
    }
  }
}

// A drawing a little slower than the frame rate whose sixth change comes late, as when the
// drawing or the capture was not scheduled in time: every change is grabbed as it comes, the ones
// after the late one included, so none of them is pushed into a later tick of the consumer. Only
// a change within half an interval of the frame before it waits, until that half has passed.
TEST(FrameScheduleTest, ALateChangeLeavesNoLagBehind) {
  struct Case {
    const char* description;
    double latenessMs;
    std::size_t waiting;  // the change that waits, counted in drawing order (none: past the end)
    double waitMs;
  };
  constexpr std::size_t none = 60;
  const Case cases[] = {
      {"a little late", 1, none, 0},
      {"a third of an interval late", 3.3, none, 0},
      {"just under half an interval late", 4.9, none, 0},
      {"most of an interval late: the next change comes 2.02 ms after it", 8, 6, 5 - 2.02},
      {"a whole interval late, 1.98 ms after the next change", 12, 5, 5 - 1.98},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::pair<double, std::size_t>> drawn;  // time, place in drawing order
    for (std::size_t i = 0; i < none; ++i) {
      drawn.emplace_back(static_cast<double>(i) * 10.02 + (i == 5 ? c.latenessMs : 0), i);
    }
    std::sort(drawn.begin(), drawn.end());
    std::vector<double> changes;
    changes.reserve(drawn.size());
    for (const auto& [time, place] : drawn) changes.push_back(time);
    const std::vector<double> grabs = grabTimesMs(10, changes);
    ASSERT_EQ(grabs.size(), changes.size()) << "every change has a frame of its own";
    for (std::size_t k = 0; k < grabs.size(); ++k) {
      const auto [time, place] = drawn[k];
      EXPECT_NEAR(grabs[k] - time, place == c.waiting ? c.waitMs : 0, 1e-6)
          << "change " << place << " at " << time << " ms";
    }
  }
}

TEST(FrameScheduleTest, APictureThatChangesAllTheTimeGetsOneFrameAnIntervalInTheLongRun) {
  std::vector<double> changes;
  changes.reserve(20'000);
  for (int i = 0; i < 20'000; ++i) changes.push_back(i * 0.1);  // every 0.1 ms for 2 s
  const std::vector<double> grabs = grabTimesMs(10, changes);
  // One an interval, two more at most (one for the credit the start leaves), never two closer
  // than half an interval, and once the credit is used, one an interval less the slack.
  EXPECT_LE(grabs.size(), 2000 / 10 + 3u);
  EXPECT_GE(grabs.size(), 2000 / 10 - 1u);
  for (std::size_t i = 1; i < grabs.size(); ++i) {
    EXPECT_GE(grabs[i] - grabs[i - 1], (i < 3 ? 5 : 9.5) - 1e-6) << i;
  }
}

}  // namespace
}  // namespace talvenor::platform::frames
