#include "platform/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/no_destructor.h"

namespace talvenor::platform {
namespace {

using Work = std::function<void()>;

// Enough for the watchdog and the capture start with room to spare; nothing the tool queues
// there is long-running.
constexpr int utilityThreadCount = 4;

// A queue or timer without its thread can do nothing the tool relies on, and its constructor
// has no way to report that, so a thread the system refuses ends the process here. The same
// holds for running out of memory: every public entry point runs noexcept code.
template <class Body>
std::thread startThread(Body&& body) noexcept {
  return std::thread(std::forward<Body>(body));
}

// Items waiting to run, shared by a queue and its worker threads.
class WorkList {
 public:
  // Drops `work` once the list has been stopped.
  void push(Work work) noexcept {
    if (!work) return;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;  // `work` is destroyed on return, outside the lock
      items_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  // The body of a worker thread: runs items as they come until the list is stopped.
  void runUntilStopped() noexcept {
    for (;;) {
      Work item;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return stopped_ || !items_.empty(); });
        if (stopped_) return;
        item = std::move(items_.front());
        items_.pop_front();
      }
      // A throwing item ends the process here (noexcept), as it would on a platform queue.
      item();
    }
  }

  // Lets each worker return after its current item, and hands back the items that never
  // started so that the caller destroys them outside the lock.
  std::deque<Work> stop() noexcept {
    std::deque<Work> dropped;
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
      dropped.swap(items_);
    }
    wake_.notify_all();
    return dropped;
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> items_;  // guarded by mutex_
  bool stopped_ = false;    // guarded by mutex_
};

// The global queue: a fixed pool of workers sharing one list. It lives in a NoDestructor, so
// its threads are never joined; they run until the process exits.
class ConcurrentQueue final : public Queue {
 public:
  explicit ConcurrentQueue(int threadCount) noexcept {
    workers_.reserve(static_cast<std::size_t>(threadCount));
    for (int i = 0; i < threadCount; ++i) {
      workers_.push_back(startThread([this] { work_.runUntilStopped(); }));
    }
  }

  void async(Work work) override { work_.push(std::move(work)); }

 private:
  WorkList work_;
  std::vector<std::thread> workers_;
};

// The timer's deadline and repeat interval, as scheduled.
struct Plan {
  DispatchTime deadline;
  std::chrono::nanoseconds interval;
};

// The first expiry of the plan's grid (deadline + k * interval) later than `now`; none when
// the timer fires only once or that expiry lies beyond the clock's range.
std::optional<DispatchTime> expiryAfter(const Plan& plan, DispatchTime now) {
  if (plan.interval <= std::chrono::nanoseconds::zero()) return std::nullopt;
  if (now < plan.deadline) return plan.deadline;
  using Rep = DispatchClock::rep;
  const Rep step = std::chrono::duration_cast<DispatchClock::duration>(plan.interval).count();
  if (step <= 0) return std::nullopt;
  Rep elapsed = 0;
  Rep offset = 0;
  Rep ticks = 0;
  if (__builtin_sub_overflow(now.time_since_epoch().count(),
                             plan.deadline.time_since_epoch().count(), &elapsed) ||
      __builtin_mul_overflow(elapsed / step + 1, step, &offset) ||
      __builtin_add_overflow(plan.deadline.time_since_epoch().count(), offset, &ticks)) {
    return std::nullopt;
  }
  return DispatchTime(DispatchClock::duration(ticks));
}

}  // namespace

DispatchTime dispatchTimeFromNow(double seconds) {
  // Clamped to about 30 years either way, so the conversion to clock ticks cannot overflow.
  constexpr double limit = 1e9;
  const double clamped = std::isnan(seconds) ? 0.0 : std::clamp(seconds, -limit, limit);
  return DispatchClock::now() +
         std::chrono::round<DispatchClock::duration>(std::chrono::duration<double>(clamped));
}

// --- SerialQueue -------------------------------------------------------------------------------

// Shared with the worker thread, so the worker can finish its item safely after a destructor
// that ran on it has returned.
struct SerialQueue::State {
  static std::shared_ptr<State> start() noexcept {
    auto state = std::make_shared<State>();
    state->worker = startThread([state] { state->work.runUntilStopped(); });
    state->workerID = state->worker.get_id();
    return state;
  }

  WorkList work;
  std::thread worker;
  std::thread::id workerID;  // written once, before any item can ask isCurrent
};

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)), state_(State::start()) {}

SerialQueue::~SerialQueue() {
  // Destroyed here, outside the list's lock: their destructors may queue more work, which the
  // stopped list drops.
  state_->work.stop().clear();
  if (isCurrent()) {
    // Joining would wait for the item that is running this destructor. The worker returns when
    // that item does; the state it holds keeps the list alive until then.
    state_->worker.detach();
  } else {
    state_->worker.join();
  }
}

void SerialQueue::async(std::function<void()> work) { state_->work.push(std::move(work)); }

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->workerID; }

Queue& globalQueue(QualityOfService qos) {
  static_cast<void>(qos);  // utility is the only class
  static NoDestructor<ConcurrentQueue> utility(utilityThreadCount);
  return *utility;
}

// --- TimerSource -------------------------------------------------------------------------------

// Shared between the timer, its waiting thread and the runs it has queued. The waiting thread
// alone queues runs, so the queue is touched only while the timer exists.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  explicit State(Queue& target) : queue(target) {}

  static std::shared_ptr<State> start(Queue& queue) noexcept;
  void setPlan(Plan newPlan) noexcept;
  void setHandler(std::function<void()> newHandler) noexcept;
  void resume() noexcept;
  void stop() noexcept;
  void waitForExpiries() noexcept;
  void queueRun(std::unique_lock<std::mutex>& lock) noexcept;
  void runHandler() noexcept;
  bool isArmed() const { return resumed && plan && handler; }
  bool hasWork() const { return stopped || (restart && isArmed()) || (owed && !inFlight); }

  Queue& queue;
  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex:
  std::optional<Plan> plan;
  std::shared_ptr<const std::function<void()>> handler;
  bool resumed = false;
  bool restart = false;   // a new plan waits to be taken up
  bool stopped = false;   // the timer is being destroyed
  bool inFlight = false;  // a run is queued or running
  bool owed = false;      // an expiry fell due while a run was in flight
  std::thread waiter;
};

void TimerSource::State::waitForExpiries() noexcept {
  std::unique_lock lock(mutex);
  std::optional<DispatchTime> next;  // none: nothing to wait for
  for (;;) {
    if (stopped) return;
    if (restart && isArmed()) {
      restart = false;
      next = plan->deadline;
    }
    if (owed && !inFlight) {
      owed = false;
      queueRun(lock);
      continue;
    }
    if (!next) {
      wake.wait(lock, [this] { return hasWork(); });
      continue;
    }
    // wait_until on the steady clock: each expiry is placed on the grid, so a late wake-up
    // delays one expiry without shifting the ones after it.
    if (wake.wait_until(lock, *next, [this] { return hasWork(); })) continue;
    if (inFlight) {
      owed = true;
    } else {
      queueRun(lock);
    }
    // Expiries that have passed meanwhile are skipped, not made up.
    next = expiryAfter(*plan, std::max(*next, DispatchClock::now()));
  }
}

void TimerSource::State::queueRun(std::unique_lock<std::mutex>& lock) noexcept {
  inFlight = true;
  lock.unlock();
  // The run holds the shared state only, never the timer, which may be gone when it runs.
  queue.async([self = shared_from_this()] { self->runHandler(); });
  lock.lock();
}

void TimerSource::State::runHandler() noexcept {
  std::shared_ptr<const std::function<void()>> current;
  {
    std::lock_guard lock(mutex);
    if (stopped) return;
    current = handler;
  }
  if (current) (*current)();
  {
    std::lock_guard lock(mutex);
    inFlight = false;
    if (!owed) return;
  }
  wake.notify_one();
}

std::shared_ptr<TimerSource::State> TimerSource::State::start(Queue& queue) noexcept {
  auto state = std::make_shared<State>(queue);
  state->waiter = startThread([raw = state.get()] { raw->waitForExpiries(); });
  return state;
}

// Notified under the lock here and below: a handler may destroy the timer as soon as the
// waiting thread sees the change, so nothing may touch the timer after the unlock.
void TimerSource::State::setPlan(Plan newPlan) noexcept {
  std::lock_guard lock(mutex);
  plan = newPlan;
  restart = true;
  wake.notify_all();
}

void TimerSource::State::setHandler(std::function<void()> newHandler) noexcept {
  auto shared =
      newHandler ? std::make_shared<const std::function<void()>>(std::move(newHandler)) : nullptr;
  // A replaced handler is destroyed on return, outside the lock.
  std::lock_guard lock(mutex);
  handler.swap(shared);
  wake.notify_all();
}

void TimerSource::State::resume() noexcept {
  std::lock_guard lock(mutex);
  resumed = true;
  wake.notify_all();
}

void TimerSource::State::stop() noexcept {
  {
    std::lock_guard lock(mutex);
    stopped = true;
  }
  wake.notify_all();
  // Never this thread: the waiting thread runs no handler or other outside code.
  waiter.join();
}

TimerSource::TimerSource(Queue& queue) : state_(State::start(queue)) {}

TimerSource::~TimerSource() { state_->stop(); }

void TimerSource::schedule(DispatchTime deadline, std::chrono::nanoseconds interval,
                           std::chrono::nanoseconds /*leeway*/) {
  state_->setPlan(Plan{deadline, interval});
}

void TimerSource::setEventHandler(std::function<void()> handler) {
  state_->setHandler(std::move(handler));
}

void TimerSource::resume() { state_->resume(); }

void dispatchMain() {
  for (;;) pause();
}

}  // namespace talvenor::platform
