#include "platform/dispatch.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "base/no_destructor.h"

namespace talvenor::platform {

using base::NoDestructor;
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

// Items waiting to run, shared by a queue and its worker threads. Items queued for a later time
// wait apart, in the order of their times, and join the end of the line when that time comes;
// the workers wait for the earliest of them themselves, so a timed item costs no other thread's
// wake-up on its way to running.
class WorkList {
 public:
  // Drops `work` once the list has been stopped.
  void push(Work work) noexcept {
    if (!work) return;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;            // `work` is destroyed on return, outside the lock
      admitDue(DispatchClock::now());  // items whose time came before this one go ahead of it
      items_.push_back(std::move(work));
    }
    wake_.notify_one();
  }

  // The same, for `work` to join the line at `when`. Items of one time keep their order.
  void pushAt(DispatchTime when, Work work) noexcept {
    if (!work) return;
    {
      std::lock_guard lock(mutex_);
      if (stopped_) return;
      const DispatchTime now = DispatchClock::now();
      admitDue(now);
      if (when <= now) {
        items_.push_back(std::move(work));
      } else {
        timed_.emplace(when, std::move(work));
      }
    }
    // Every worker, since a waiting one may be waiting for a later time than this one.
    wake_.notify_all();
  }

  // The body of a worker thread: runs items as they come until the list is stopped.
  void runUntilStopped() noexcept {
    for (;;) {
      Work item;
      {
        std::unique_lock lock(mutex_);
        for (;;) {
          if (stopped_) return;
          admitDue(DispatchClock::now());
          if (!items_.empty()) break;
          if (timed_.empty()) {
            wake_.wait(lock);
          } else {
            // A copy: another worker may take the item, and free its time, during the wait.
            const DispatchTime next = timed_.begin()->first;
            wake_.wait_until(lock, next);
          }
        }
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
      for (auto& entry : timed_) dropped.push_back(std::move(entry.second));
      timed_.clear();
    }
    wake_.notify_all();
    return dropped;
  }

 private:
  // Moves the timed items whose time has come to the end of the line, earliest first.
  void admitDue(DispatchTime now) {
    auto due = timed_.begin();
    for (; due != timed_.end() && due->first <= now; ++due) {
      items_.push_back(std::move(due->second));
    }
    timed_.erase(timed_.begin(), due);
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Work> items_;                   // guarded by mutex_
  std::multimap<DispatchTime, Work> timed_;  // guarded by mutex_
  bool stopped_ = false;                     // guarded by mutex_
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
  void asyncAt(DispatchTime when, Work work) override { work_.pushAt(when, std::move(work)); }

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

void SerialQueue::asyncAt(DispatchTime when, std::function<void()> work) {
  state_->work.pushAt(when, std::move(work));
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == state_->workerID; }

Queue& globalQueue(QualityOfService qos) {
  static_cast<void>(qos);  // utility is the only class
  static NoDestructor<ConcurrentQueue> utility(utilityThreadCount);
  return *utility;
}

// --- TimerSource -------------------------------------------------------------------------------

// Shared between the timer and the runs it has queued. The timer has no thread of its own:
// each run is queued for the time of its expiry and waits on the queue's threads, and a run
// queues the next one as it ends, so the handler never overlaps itself and a late run is
// followed by one run, not a burst.
struct TimerSource::State : std::enable_shared_from_this<TimerSource::State> {
  explicit State(Queue& target) : queue(target) {}

  void setPlan(Plan newPlan) noexcept;
  void setHandler(std::function<void()> newHandler) noexcept;
  void resume() noexcept;
  void stop() noexcept;

 private:
  void startIfArmed() noexcept;
  void queueRun(DispatchTime expiry) noexcept;
  void run(std::uint64_t forChain, DispatchTime expiry) noexcept;
  bool isArmed() const { return resumed && plan && handler; }

  Queue& queue;
  std::mutex mutex;
  // Guarded by mutex:
  std::optional<Plan> plan;
  std::shared_ptr<const std::function<void()>> handler;
  bool resumed = false;
  bool restart = false;     // a new plan waits to be taken up
  bool stopped = false;     // the timer is gone
  bool running = false;     // a run is calling the handler
  std::uint64_t chain = 0;  // counts the plans taken up; runs queued for an older one do nothing
};

// Called with the lock held, here and below.
void TimerSource::State::startIfArmed() noexcept {
  if (stopped || !restart || !isArmed()) return;
  restart = false;
  ++chain;
  // A run of the old plan that is still calling the handler starts the new one as it ends.
  if (!running) queueRun(plan->deadline);
}

// The queue is called with the lock held, so once stop() has returned no run touches it again.
void TimerSource::State::queueRun(DispatchTime expiry) noexcept {
  queue.asyncAt(expiry, [self = shared_from_this(), forChain = chain, expiry] {
    self->run(forChain, expiry);
  });
}

void TimerSource::State::run(std::uint64_t forChain, DispatchTime expiry) noexcept {
  std::shared_ptr<const std::function<void()>> current;
  {
    std::lock_guard lock(mutex);
    if (stopped || forChain != chain) return;
    running = true;
    current = handler;
  }
  if (current) (*current)();
  std::lock_guard lock(mutex);
  running = false;
  if (stopped) return;
  if (forChain != chain) {
    // Rescheduled while the handler ran.
    if (isArmed()) {
      queueRun(plan->deadline);
    } else {
      restart = true;
    }
    return;
  }
  const std::optional<DispatchTime> next = expiryAfter(*plan, expiry);
  if (!next) return;
  // Expiries that fell due while this run waited or ran are owed one run, at once, which
  // answers them all: the run after it keeps to the grid again.
  queueRun(std::max(*next, DispatchClock::now()));
}

void TimerSource::State::setPlan(Plan newPlan) noexcept {
  std::lock_guard lock(mutex);
  plan = newPlan;
  restart = true;
  startIfArmed();
}

void TimerSource::State::setHandler(std::function<void()> newHandler) noexcept {
  auto shared =
      newHandler ? std::make_shared<const std::function<void()>>(std::move(newHandler)) : nullptr;
  // A replaced handler is destroyed on return, outside the lock.
  std::lock_guard lock(mutex);
  handler.swap(shared);
  startIfArmed();
}

void TimerSource::State::resume() noexcept {
  std::lock_guard lock(mutex);
  resumed = true;
  startIfArmed();
}

void TimerSource::State::stop() noexcept {
  // The handler goes now, outside the lock, rather than with the last run left in the queue;
  // a run that is calling it holds its own reference.
  std::shared_ptr<const std::function<void()>> dropped;
  std::lock_guard lock(mutex);
  stopped = true;
  dropped.swap(handler);
}

TimerSource::TimerSource(Queue& queue) : state_(std::make_shared<State>(queue)) {}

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
