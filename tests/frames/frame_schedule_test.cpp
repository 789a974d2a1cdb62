// The frame schedule on a clock of its own: when a capture may grab the next frame of a picture
// that changes at given times.

#include "frames/frame_schedule.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <random>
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
      {"a change just after a frame waits for the interval less the slack, not for another change",
       {0, 1},
       {0, 9.5}},
      {"the frames after a late one are not hurried to make up for it: its lag fades as the "
       "drawing gives time",
       {3, 10.2, 20.4, 30.6, 40.8, 51, 61.2, 71.4, 81.6, 91.8, 102, 112.2, 122.4, 132.6, 142.8,
        153},
       {3, 12.5, 22.5, 32.5, 42.5, 52.5, 62.5, 72.5, 82.5, 92.5, 102.5, 112.5, 122.5, 132.6, 142.8,
        153}},
      {"after a pause the next change is grabbed at once", {0, 500, 500.5}, {0, 500, 509.5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<double> grabs = grabTimesMs(10, c.changesMs);
    ASSERT_EQ(grabs.size(), c.grabsMs.size());
    for (std::size_t i = 0; i < grabs.size(); ++i) EXPECT_NEAR(grabs[i], c.grabsMs[i], 1e-6) << i;
  }
}

// A consumer taking the latest frame at the frame rate loses one whenever two come within one of
// its intervals: frames may not run ahead of one an interval, counted from any frame on, by more
// than the slack, whatever came late before.
TEST(FrameScheduleTest, FramesNeverRunAheadOfOneAnIntervalByMoreThanTheSlack) {
  struct Case {
    const char* description;
    std::vector<double> changesMs;
  };
  std::vector<double> always, lateThenSteady, jittered;
  for (int i = 0; i < 5'000; ++i) always.push_back(i * 0.1);  // every 0.1 ms for 0.5 s
  for (int i = 0; i < 50; ++i) lateThenSteady.push_back((i == 0 ? 6 : 0) + i * 10.02);
  std::mt19937 random(60);
  std::uniform_real_distribution<double> jitter(-3, 3);
  for (int i = 0; i < 200; ++i) jittered.push_back(i * 10.02 + jitter(random));
  std::sort(jittered.begin(), jittered.end());
  const Case cases[] = {
      {"a picture that changes all the time", always},
      {"a drawing a little slower than the frame rate, its first frame late", lateThenSteady},
      {"a drawing whose changes come up to 3 ms early or late", jittered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const std::vector<double> grabs = grabTimesMs(10, c.changesMs);
    ASSERT_GE(grabs.size(), 40u);
    for (std::size_t i = 0; i < grabs.size(); ++i) {
      for (std::size_t j = i + 1; j < grabs.size(); ++j) {
        ASSERT_GE(grabs[j] - grabs[i], static_cast<double>(j - i) * 10 - 0.5 - 1e-6)
            << "frames " << i << " and " << j;
      }
    }
  }
}

TEST(FrameScheduleTest, APictureThatChangesAllTheTimeGetsOneFrameAnIntervalInTheLongRun) {
  std::vector<double> changes;
  for (int i = 0; i < 20'000; ++i) changes.push_back(i * 0.1);  // every 0.1 ms for 2 s
  const std::vector<double> grabs = grabTimesMs(10, changes);
  // One an interval, one more at most, and never two closer than the interval less the slack.
  EXPECT_LE(grabs.size(), 2000 / 10 + 2u);
  EXPECT_GE(grabs.size(), 2000 / 10 - 1u);
  for (std::size_t i = 1; i < grabs.size(); ++i)
    EXPECT_GE(grabs[i] - grabs[i - 1], 9.5 - 1e-6) << i;
}

}  // namespace
}  // namespace talvenor::platform::frames
