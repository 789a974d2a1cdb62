#include "platform/dispatch.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace talvenor::platform {
namespace {

using namespace std::chrono_literals;
using Clock = DispatchClock;

// How long a test waits for something that should happen. Only a broken queue or timer comes
// near it, even on a loaded machine; a passing test never waits this long.
constexpr auto patience = 10s;

// A count that tests can wait on, with a deadline.
class Tally {
 public:
  void add() {
    // Notified under the lock: the waiter may destroy the tally as soon as it wakes.
    std::lock_guard lock(mutex_);
    ++count_;
    changed_.notify_all();
  }
  int value() const {
    std::lock_guard lock(mutex_);
    return count_;
  }
  [[nodiscard]] bool waitFor(int count, Clock::duration timeout = patience) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return count_ >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  int count_ = 0;
};

// Remembers the most callers that were ever inside at once.
class OverlapProbe {
 public:
  void enter() {
    const int now = ++inside_;
    int most = most_.load();
    while (now > most && !most_.compare_exchange_weak(most, now)) {
    }
  }
  void leave() { --inside_; }
  int most() const { return most_.load(); }

 private:
  std::atomic<int> inside_{0};
  std::atomic<int> most_{0};
};

// Stays inside long enough for a second thread to come in, were it allowed to. It spins rather
// than yields: on a loaded machine each yield can cost a whole time slice.
void lingerInside(OverlapProbe& probe, Clock::duration stay = 5us) {
  probe.enter();
  if (stay > 1ms) {
    std::this_thread::sleep_for(stay);
  } else {
    const DispatchTime until = Clock::now() + stay;
    while (Clock::now() < until) {
    }
  }
  probe.leave();
}

// Counts into `tally` when the last copy of a work item holding it is destroyed.
struct DestroyNotice {
  explicit DestroyNotice(Tally& tally) : tally_(tally) {}
  ~DestroyNotice() { tally_.add(); }
  Tally& tally_;
};

// Returns once everything queued on `queue` before the call has finished.
[[nodiscard]] bool drain(SerialQueue& queue) {
  auto done = std::make_shared<Tally>();
  queue.async([done] { done->add(); });
  return done->waitFor(1);
}

// The start times of a handler's runs.
class RunLog {
 public:
  void record() {
    std::lock_guard lock(mutex_);
    starts_.push_back(Clock::now());
    tally_.add();
  }
  [[nodiscard]] bool waitFor(int runs) const { return tally_.waitFor(runs); }
  std::vector<DispatchTime> starts() const {
    std::lock_guard lock(mutex_);
    return starts_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<DispatchTime> starts_;
  Tally tally_;
};

// A queue that keeps what it is given until the test runs it, so a test sees exactly what a
// timer has queued and for when.
class HeldQueue final : public Queue {
 public:
  void async(std::function<void()> work) override { asyncAt(Clock::now(), std::move(work)); }
  void asyncAt(DispatchTime when, std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    items_.push_back({when, Clock::now(), std::move(work)});
    changed_.notify_all();
  }
  std::size_t queued() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  [[nodiscard]] bool waitForQueued(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, patience, [&] { return items_.size() >= count; });
  }
  // When the oldest item asks to run, and when it was queued.
  DispatchTime oldestDueAt() const {
    std::lock_guard lock(mutex_);
    return items_.empty() ? DispatchTime::max() : items_.front().due;
  }
  DispatchTime oldestQueuedAt() const {
    std::lock_guard lock(mutex_);
    return items_.empty() ? DispatchTime::max() : items_.front().queuedAt;
  }
  // Runs the oldest item on the calling thread, whatever time it asked for.
  void runOne() {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (items_.empty()) return;
      work = std::move(items_.front().work);
      items_.pop_front();
    }
    work();
  }

 private:
  struct Item {
    DispatchTime due;
    DispatchTime queuedAt;
    std::function<void()> work;
  };
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::deque<Item> items_;
};

// --- dispatchTimeFromNow ------------------------------------------------------------------------

TEST(DispatchTimeFromNow, LiesThatManySecondsAfterTheCall) {
  struct Case {
    const char* description;
    double seconds;
  };
  const Case cases[] = {
      {"a second and a half ahead", 1.5},
      {"a microsecond ahead", 1e-6},
      {"now", 0.0},
      {"two seconds back", -2.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto offset =
        std::chrono::round<Clock::duration>(std::chrono::duration<double>(c.seconds));
    const DispatchTime before = Clock::now();
    const DispatchTime time = dispatchTimeFromNow(c.seconds);
    const DispatchTime after = Clock::now();
    EXPECT_GE(time, before + offset);
    EXPECT_LE(time, after + offset);
  }
}

TEST(DispatchTimeFromNow, OutOfRangeSecondsGiveUsableTimes) {
  const DispatchTime before = Clock::now();
  EXPECT_GT(dispatchTimeFromNow(1e300), before + 24h * 365);
  EXPECT_LT(dispatchTimeFromNow(-1e300), before - 24h * 365);
  const DispatchTime notANumber = dispatchTimeFromNow(std::nan(""));
  EXPECT_GE(notANumber, before);
  EXPECT_LE(notANumber, Clock::now());
}

// --- SerialQueue --------------------------------------------------------------------------------

TEST(SerialQueue, RunsItemsOneAtATimeInTheOrderEachProducerQueuedThem) {
  constexpr int producers = 4;
  constexpr int itemsEach = 500;
  Tally finished;
  OverlapProbe probe;
  // Touched only by the items, without a lock: two items at once would also be a data race.
  std::vector<std::vector<int>> seen(producers);
  SerialQueue queue("test.order");

  std::vector<std::thread> threads;
  threads.reserve(producers);
  for (int p = 0; p < producers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < itemsEach; ++i) {
        queue.async([&, p, i] {
          lingerInside(probe);
          seen[p].push_back(i);
          finished.add();
        });
      }
    });
  }
  for (std::thread& t : threads) t.join();

  ASSERT_TRUE(finished.waitFor(producers * itemsEach));
  EXPECT_EQ(probe.most(), 1);
  std::vector<int> inOrder(itemsEach);
  std::iota(inOrder.begin(), inOrder.end(), 0);
  for (int p = 0; p < producers; ++p) {
    SCOPED_TRACE(p);
    EXPECT_EQ(seen[p], inOrder);
  }
}

TEST(SerialQueue, IsCurrentOnlyOnItsOwnThreadAndNeverRunsWorkInline) {
  Tally done;
  std::atomic<bool> currentInOwnItem{false};
  std::atomic<bool> currentInOtherQueue{true};
  std::atomic<bool> ranOnCaller{true};
  SerialQueue queue("test.current");
  SerialQueue other("test.other");
  const std::thread::id caller = std::this_thread::get_id();

  queue.async([&] {
    currentInOwnItem = queue.isCurrent();
    ranOnCaller = std::this_thread::get_id() == caller;
    done.add();
  });
  other.async([&] {
    currentInOtherQueue = queue.isCurrent();
    done.add();
  });

  EXPECT_FALSE(queue.isCurrent());
  ASSERT_TRUE(done.waitFor(2));
  EXPECT_TRUE(currentInOwnItem);
  EXPECT_FALSE(currentInOtherQueue);
  EXPECT_FALSE(ranOnCaller);
  EXPECT_EQ(queue.label(), "test.current");
}

TEST(SerialQueue, DestructorDropsWaitingItemsAndWaitsForTheRunningOne) {
  Tally started;
  Tally dropped;
  std::atomic<int> droppedItemsRun{0};
  std::atomic<bool> runningItemFinished{false};
  std::atomic<bool> destructorSeenInTime{false};
  auto queue = std::make_unique<SerialQueue>("test.destroy");
  SerialQueue* const running = queue.get();

  queue->async([&] {
    started.add();
    // Holds the queue until the destructor has dropped the item behind this one.
    destructorSeenInTime = dropped.waitFor(1);
    // Queued after destruction began: dropped as well.
    running->async([&, notice = std::make_shared<DestroyNotice>(dropped)] { ++droppedItemsRun; });
    // Finishes late, so a destructor that did not wait would return first.
    std::this_thread::sleep_for(20ms);
    runningItemFinished = true;
  });
  queue->async([&, notice = std::make_shared<DestroyNotice>(dropped)] { ++droppedItemsRun; });
  ASSERT_TRUE(started.waitFor(1));

  queue.reset();

  EXPECT_TRUE(destructorSeenInTime);
  EXPECT_TRUE(runningItemFinished);
  EXPECT_EQ(droppedItemsRun, 0);
  EXPECT_EQ(dropped.value(), 2);
}

TEST(SerialQueue, DestroyedFromItsOwnItemDoesNotDeadlock) {
  // Shared with the item, which may still be returning when the test ends.
  struct Observed {
    Tally queuedBoth;
    Tally destroyed;
    std::atomic<int> laterItemsRun{0};
    std::unique_ptr<SerialQueue> queue;
  };
  auto observed = std::make_shared<Observed>();
  observed->queue = std::make_unique<SerialQueue>("test.self-destroy");

  observed->queue->async([observed] {
    if (!observed->queuedBoth.waitFor(1)) return;
    observed->queue.reset();
    observed->destroyed.add();
  });
  observed->queue->async([observed] { ++observed->laterItemsRun; });
  observed->queuedBoth.add();

  ASSERT_TRUE(observed->destroyed.waitFor(1));
  EXPECT_EQ(observed->laterItemsRun, 0);
}

TEST(SerialQueue, TimedItemsJoinTheLineWhenTheirTimeComes) {
  Tally release;
  Tally finished;
  std::vector<std::string> order;  // touched only by the items
  SerialQueue queue("test.timed-order");
  const auto note = [&](const std::string& name) {
    return [&, name] {
      order.push_back(name);
      finished.add();
    };
  };
  // Holds the queue until every timed item below is due.
  queue.async([&] { static_cast<void>(release.waitFor(1)); });
  const DispatchTime now = Clock::now();
  queue.asyncAt(now - 1s, note("past"));  // due already: in line ahead of what comes next
  queue.async(note("plain"));
  queue.asyncAt(now + 40ms, note("later"));
  queue.asyncAt(now + 20ms, note("sooner"));
  queue.asyncAt(now + 20ms, note("sooner, second"));
  std::this_thread::sleep_until(now + 60ms);
  queue.async(note("plain, after they fell due"));
  release.add();

  ASSERT_TRUE(finished.waitFor(6));
  const std::vector<std::string> expected = {
      "past", "plain", "sooner", "sooner, second", "later", "plain, after they fell due"};
  EXPECT_EQ(order, expected);
}

TEST(SerialQueue, DestructorDropsTimedItemsWithoutWaitingForThem) {
  Tally dropped;
  std::atomic<int> run{0};
  auto queue = std::make_unique<SerialQueue>("test.timed-destroy");
  queue->asyncAt(Clock::now() + 1h,
                 [&, notice = std::make_shared<DestroyNotice>(dropped)] { ++run; });
  const DispatchTime before = Clock::now();
  queue.reset();
  EXPECT_LT(Clock::now() - before, patience);
  EXPECT_EQ(dropped.value(), 1);
  EXPECT_EQ(run, 0);
}

TEST(Queues, TimedItemNeverRunsBeforeItsTime) {
  struct Case {
    const char* description;
    Clock::duration fromNow;
  };
  const Case cases[] = {{"past", -1s}, {"now", 0s}, {"ahead", 15ms}, {"further ahead", 40ms}};
  SerialQueue serial("test.timed");
  for (Queue* queue : {static_cast<Queue*>(&serial), &globalQueue(QualityOfService::utility)}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.description);
      auto started = std::make_shared<std::atomic<DispatchTime::rep>>(0);
      auto done = std::make_shared<Tally>();
      const DispatchTime when = Clock::now() + c.fromNow;
      queue->asyncAt(when, [started, done] {
        *started = Clock::now().time_since_epoch().count();
        done->add();
      });
      ASSERT_TRUE(done->waitFor(1));
      EXPECT_GE(DispatchTime(Clock::duration(started->load())), when);
    }
  }
}

// --- globalQueue --------------------------------------------------------------------------------

TEST(GlobalQueue, RunsItemsAtOnceAwayFromTheCallerAndFromSerialQueues) {
  struct Observed {
    Tally inside;
    Tally finished;
    std::atomic<int> metTheOther{0};
    std::atomic<int> onCallerThread{0};
    std::atomic<int> onSerialQueue{0};
  };
  auto observed = std::make_shared<Observed>();
  SerialQueue caller("test.caller");

  caller.async([observed, &caller] {
    const std::thread::id callerThread = std::this_thread::get_id();
    for (int i = 0; i < 2; ++i) {
      globalQueue(QualityOfService::utility).async([observed, callerThread, &caller] {
        if (std::this_thread::get_id() == callerThread) ++observed->onCallerThread;
        if (caller.isCurrent()) ++observed->onSerialQueue;
        observed->inside.add();
        // Both items are in at once only if the queue runs them concurrently.
        if (observed->inside.waitFor(2)) ++observed->metTheOther;
        observed->finished.add();
      });
    }
  });

  ASSERT_TRUE(observed->finished.waitFor(2));
  EXPECT_EQ(observed->metTheOther, 2);
  EXPECT_EQ(observed->onCallerThread, 0);
  EXPECT_EQ(observed->onSerialQueue, 0);
  EXPECT_EQ(&globalQueue(QualityOfService::utility), &globalQueue(QualityOfService::utility));
}

// --- TimerSource, on a queue the test runs by hand
// ------------------------------------------------

TEST(TimerSource, DoesNothingUntilScheduledGivenAHandlerAndResumed) {
  enum class Step { schedule, setHandler, resume };
  struct Case {
    const char* description;
    Step missing;
  };
  const Case cases[] = {
      {"not scheduled", Step::schedule},
      {"no handler", Step::setHandler},
      {"not resumed", Step::resume},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    HeldQueue queue;
    int runs = 0;
    TimerSource timer(queue);
    const auto take = [&](Step step) {
      switch (step) {
        case Step::schedule:
          return timer.schedule(Clock::now() - 1s, 1ms, 0ns);
        case Step::setHandler:
          return timer.setEventHandler([&runs] { ++runs; });
        case Step::resume:
          return timer.resume();
      }
    };
    for (Step step : {Step::schedule, Step::setHandler, Step::resume}) {
      if (step != c.missing) take(step);
    }
    // The deadline is long past and the interval short: a timer that ran would have queued.
    std::this_thread::sleep_for(30ms);
    EXPECT_EQ(queue.queued(), 0u);

    take(c.missing);
    ASSERT_TRUE(queue.waitForQueued(1));
    queue.runOne();
    EXPECT_EQ(runs, 1);
  }
}

TEST(TimerSource, FirstRunComesAtTheDeadlineOrAtOnceWhenItHasPassed) {
  struct Case {
    const char* description;
    Clock::duration fromNow;
  };
  const Case cases[] = {
      {"long past", -10s},
      {"now", 0s},
      {"shortly ahead", 50ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    HeldQueue queue;
    TimerSource timer(queue);
    const DispatchTime deadline = Clock::now() + c.fromNow;
    // The next expiry is an hour away, so a run within the test's patience is the first one.
    timer.schedule(deadline, 1h, 0ns);
    timer.setEventHandler([] {});
    timer.resume();
    ASSERT_TRUE(queue.waitForQueued(1));
    EXPECT_EQ(queue.oldestDueAt(), deadline);
  }
}

TEST(TimerSource, ExpiriesWhileARunWaitsToRunGiveOneLaterRun) {
  HeldQueue queue;
  int runs = 0;
  TimerSource timer(queue);
  const DispatchTime deadline = Clock::now();
  // Long enough that the test answers the owed run before the next expiry, even under a
  // sanitizer on a loaded machine: with 1 ms the run after it was sometimes owed too.
  constexpr auto interval = 200ms;
  timer.schedule(deadline, interval, 0ns);
  timer.setEventHandler([&runs] { ++runs; });
  timer.resume();
  ASSERT_TRUE(queue.waitForQueued(1));

  // Three expiries fall due while the first run waits.
  std::this_thread::sleep_until(deadline + 3 * interval + interval / 2);
  EXPECT_EQ(queue.queued(), 1u);
  queue.runOne();
  EXPECT_EQ(runs, 1);

  // They are owed one run, which comes once the first has finished.
  ASSERT_TRUE(queue.waitForQueued(1));
  EXPECT_EQ(queue.queued(), 1u);
  const DispatchTime owedAt = queue.oldestDueAt();
  EXPECT_LE(owedAt, queue.oldestQueuedAt());
  EXPECT_GT(owedAt, deadline + 3 * interval);
  queue.runOne();
  EXPECT_EQ(runs, 2);

  // That run answered all of them: the next keeps to the grid again, at the expiry to come.
  ASSERT_TRUE(queue.waitForQueued(1));
  EXPECT_EQ(queue.oldestDueAt(), deadline + 4 * interval);
}

TEST(TimerSource, OwedRunComesWhenTheLateRunEndsNotAtTheNextExpiry) {
  HeldQueue queue;
  TimerSource timer(queue);
  const DispatchTime deadline = Clock::now();
  // Long enough that the owed run and the next expiry lie far apart even on a loaded machine.
  constexpr auto interval = 300ms;
  timer.schedule(deadline, interval, 0ns);
  timer.setEventHandler([] {});
  timer.resume();
  ASSERT_TRUE(queue.waitForQueued(1));

  std::this_thread::sleep_until(deadline + interval + 20ms);
  queue.runOne();
  ASSERT_TRUE(queue.waitForQueued(1));
  EXPECT_LT(queue.oldestDueAt(), deadline + 2 * interval);
}

TEST(TimerSource, RunStillQueuedWhenTheTimerIsDestroyedSkipsTheHandler) {
  HeldQueue queue;
  int runs = 0;
  auto timer = std::make_unique<TimerSource>(queue);
  timer->schedule(Clock::now(), 1h, 0ns);
  timer->setEventHandler([&runs] { ++runs; });
  timer->resume();
  ASSERT_TRUE(queue.waitForQueued(1));

  timer.reset();
  queue.runOne();
  EXPECT_EQ(runs, 0);
}

TEST(TimerSource, SchedulingAgainStartsOverFromTheNewDeadline) {
  HeldQueue queue;
  int runs = 0;
  TimerSource timer(queue);
  timer.schedule(Clock::now(), 1h, 0ns);
  timer.setEventHandler([&runs] { ++runs; });
  timer.resume();
  ASSERT_TRUE(queue.waitForQueued(1));

  const DispatchTime newDeadline = Clock::now() + 30min;
  timer.schedule(newDeadline, 1h, 0ns);
  ASSERT_TRUE(queue.waitForQueued(2));
  queue.runOne();  // queued for the old plan: does nothing
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(queue.oldestDueAt(), newDeadline);
  queue.runOne();
  EXPECT_EQ(runs, 1);
  ASSERT_TRUE(queue.waitForQueued(1));
  EXPECT_EQ(queue.oldestDueAt(), newDeadline + 1h);
}

TEST(TimerSource, IntervalOfZeroFiresOnce) {
  HeldQueue queue;
  int runs = 0;
  TimerSource timer(queue);
  timer.schedule(Clock::now(), 0ns, 0ns);
  timer.setEventHandler([&runs] { ++runs; });
  timer.resume();
  ASSERT_TRUE(queue.waitForQueued(1));
  queue.runOne();

  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(queue.queued(), 0u);
  EXPECT_EQ(runs, 1);
}

// --- TimerSource, on real queues ----------------------------------------------------------------

TEST(TimerSource, RunsOnTheGridFromTheDeadlineNeverAhead) {
  RunLog log;
  SerialQueue queue("test.grid");
  TimerSource timer(queue);
  const DispatchTime deadline = Clock::now() + 20ms;
  constexpr auto interval = 5ms;
  timer.schedule(deadline, interval, 0ns);
  timer.setEventHandler([&log] { log.record(); });
  timer.resume();

  constexpr int runs = 20;
  ASSERT_TRUE(log.waitFor(runs));
  const std::vector<DispatchTime> starts = log.starts();
  for (int i = 0; i < runs; ++i) {
    SCOPED_TRACE(i);
    // Each run answers at least one expiry of its own, so run i never starts before expiry i.
    EXPECT_GE(starts[i], deadline + i * interval);
  }
}

TEST(TimerSource, SlowRunIsFollowedByOneRunNotABurst) {
  RunLog log;
  std::atomic<bool> first{true};
  SerialQueue queue("test.slow");
  TimerSource timer(queue);
  const DispatchTime deadline = Clock::now();
  constexpr auto interval = 10ms;
  timer.schedule(deadline, interval, 0ns);
  timer.setEventHandler([&] {
    log.record();
    if (first.exchange(false)) std::this_thread::sleep_for(55ms);
  });
  timer.resume();

  constexpr int runs = 12;
  ASSERT_TRUE(log.waitFor(runs));
  const std::vector<DispatchTime> starts = log.starts();
  // The five expiries from 10 to 50 ms fall due while the first run sleeps. They are worth one
  // later run, two if a late wake-up of the timer splits them; runs after that answer expiries
  // from 60 ms on. Replaying them would start runs 3 to 5 at about 55 ms.
  for (int i = 1; i < runs; ++i) {
    SCOPED_TRACE(i);
    EXPECT_GE(starts[i], deadline + (i + 3) * interval);
  }
  EXPECT_GE(starts[1], starts[0] + 55ms);
}

TEST(TimerSource, HandlerOnASerialQueueNeverOverlapsItsOtherWork) {
  Tally runs;
  Tally items;
  OverlapProbe probe;
  std::atomic<int> runsOffTheQueue{0};
  SerialQueue queue("test.shared");
  TimerSource timer(queue);
  timer.schedule(Clock::now(), 1ms, 0ns);
  timer.setEventHandler([&] {
    if (!queue.isCurrent()) ++runsOffTheQueue;
    lingerInside(probe);
    runs.add();
  });
  timer.resume();

  constexpr int itemCount = 1000;
  std::thread producer([&] {
    for (int i = 0; i < itemCount; ++i) {
      queue.async([&] {
        lingerInside(probe);
        items.add();
      });
      if (i % 10 == 0) std::this_thread::sleep_for(1ms);
    }
  });
  producer.join();

  ASSERT_TRUE(items.waitFor(itemCount));
  ASSERT_TRUE(runs.waitFor(20));
  EXPECT_EQ(probe.most(), 1);
  EXPECT_EQ(runsOffTheQueue, 0);
}

TEST(TimerSource, HandlerOnTheGlobalQueueNeverOverlapsItself) {
  // Shared with the handler: a run may still be finishing after the timer is gone.
  struct Observed {
    Tally runs;
    OverlapProbe probe;
    std::atomic<int> onTestThread{0};
  };
  auto observed = std::make_shared<Observed>();
  const std::thread::id testThread = std::this_thread::get_id();
  TimerSource timer(globalQueue(QualityOfService::utility));
  timer.schedule(Clock::now(), 2ms, 0ns);
  timer.setEventHandler([observed, testThread] {
    if (std::this_thread::get_id() == testThread) ++observed->onTestThread;
    // Longer than the interval, so later expiries always find a run in flight.
    lingerInside(observed->probe, 5ms);
    observed->runs.add();
  });
  timer.resume();

  ASSERT_TRUE(observed->runs.waitFor(15));
  EXPECT_EQ(observed->probe.most(), 1);
  EXPECT_EQ(observed->onTestThread, 0);
}

TEST(TimerSource, DestroyingTheTimerStopsItsRuns) {
  Tally runs;
  SerialQueue queue("test.stop");
  auto timer = std::make_unique<TimerSource>(queue);
  timer->schedule(Clock::now(), 1ms, 0ns);
  timer->setEventHandler([&runs] { runs.add(); });
  timer->resume();
  ASSERT_TRUE(runs.waitFor(3));

  timer.reset();
  ASSERT_TRUE(drain(queue));
  const int afterDestruction = runs.value();
  std::this_thread::sleep_for(30ms);
  ASSERT_TRUE(drain(queue));
  EXPECT_EQ(runs.value(), afterDestruction);
}

TEST(TimerSource, CanBeDestroyedFromItsOwnHandler) {
  Tally destroyed;
  SerialQueue queue("test.timer-self-destroy");
  auto timer = std::make_unique<TimerSource>(queue);
  timer->schedule(Clock::now(), 1ms, 0ns);
  timer->setEventHandler([&] {
    timer.reset();
    destroyed.add();
  });
  timer->resume();

  ASSERT_TRUE(destroyed.waitFor(1));
  std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(drain(queue));
  EXPECT_EQ(destroyed.value(), 1);
}

// --- dispatchMain -------------------------------------------------------------------------------

void ignoreSignal(int /*signal*/) {}

TEST(DispatchMain, KeepsTheThreadParkedThroughSignals) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A handled signal wakes a plain pause(); dispatchMain must go back to waiting.
    struct sigaction action {};
    action.sa_handler = ignoreSignal;
    sigaction(SIGUSR1, &action, nullptr);
    const char byte = 1;
    if (write(ready[1], &byte, 1) != 1) _exit(2);
    dispatchMain();
  }
  close(ready[1]);
  char byte = 0;
  const ssize_t got = read(ready[0], &byte, 1);
  close(ready[0]);
  for (int i = 0; got == 1 && i < 5; ++i) {
    kill(child, SIGUSR1);
    std::this_thread::sleep_for(10ms);
  }
  int status = 0;
  const pid_t stillRunning = waitpid(child, &status, WNOHANG);
  kill(child, SIGKILL);
  waitpid(child, &status, 0);
  ASSERT_EQ(got, 1);
  EXPECT_EQ(stillRunning, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
}

}  // namespace
}  // namespace talvenor::platform
