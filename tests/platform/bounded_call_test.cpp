#include "platform/bounded_call.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;

// Far longer than any of these waits takes on a loaded machine, unless the wait is broken.
constexpr auto patience = 10s;

// Work that returns only when the test lets it, as a call into a silent server would.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

// A result that notes its destruction, so a test can see where a late one went.
struct Tracked {
  std::shared_ptr<std::atomic<int>> destroyed;
  std::string text;
  Tracked(std::shared_ptr<std::atomic<int>> counter, std::string value)
      : destroyed(std::move(counter)), text(std::move(value)) {}
  Tracked(Tracked&&) = default;
  ~Tracked() {
    if (destroyed) ++*destroyed;
  }
};

TEST(BoundedCall, WorkThatReturnsInTimeGivesItsValue) {
  const auto called = callWithin(dispatchTimeFromNow(10), [] { return std::string("listed"); });
  EXPECT_EQ(called.outcome, CallOutcome::finished);
  ASSERT_TRUE(called.value);
  EXPECT_EQ(*called.value, "listed");
}

TEST(BoundedCall, DeadlinePassingEndsTheWaitAndALateResultIsDestroyedUnseen) {
  Gate gate;
  auto destroyed = std::make_shared<std::atomic<int>>(0);
  const auto started = DispatchClock::now();
  auto called = callWithin(started + 200ms, [opened = gate.opened, destroyed] {
    opened.wait();
    return Tracked(destroyed, "late");
  });
  const auto waited = DispatchClock::now() - started;
  EXPECT_EQ(called.outcome, CallOutcome::timedOut);
  EXPECT_FALSE(called.value);
  EXPECT_GE(waited, 200ms);
  EXPECT_LT(waited, patience);

  // The work goes on alone; when it returns, its result goes without anyone taking it.
  EXPECT_EQ(destroyed->load(), 0);
  gate.open.set_value();
  const auto deadline = DispatchClock::now() + patience;
  while (destroyed->load() == 0 && DispatchClock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(destroyed->load(), 1);
}

TEST(BoundedCall, StopRequestEndsTheWaitBeforeTheDeadline) {
  Gate gate;
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(50ms);
    stop.request_stop();
  });
  const auto started = DispatchClock::now();
  const auto called = callWithin(
      started + patience,
      [opened = gate.opened] {
        opened.wait();
        return 1;
      },
      stop.get_token());
  const auto waited = DispatchClock::now() - started;
  stopper.join();
  gate.open.set_value();
  EXPECT_EQ(called.outcome, CallOutcome::cancelled);
  EXPECT_FALSE(called.value);
  EXPECT_LT(waited, patience);
}

TEST(BoundedCall, StopAlreadyRequestedDoesNotWait) {
  Gate gate;
  std::stop_source stop;
  stop.request_stop();
  const auto called = callWithin(
      dispatchTimeFromNow(60),
      [opened = gate.opened] {
        opened.wait();
        return 1;
      },
      stop.get_token());
  gate.open.set_value();
  EXPECT_EQ(called.outcome, CallOutcome::cancelled);
}

}  // namespace
}  // namespace talvenor::platform
