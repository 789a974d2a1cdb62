#pragma once

// Work queues and timer sources: the tool's waiting and timing, written on the standard library.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace talvenor::platform {

using DispatchClock = std::chrono::steady_clock;
using DispatchTime = DispatchClock::time_point;

// A time `seconds` from now on the dispatch clock. Negative values give a time in the past.
DispatchTime dispatchTimeFromNow(double seconds);

// Somewhere to run work away from the caller's thread. A work item must not throw: one that
// does ends the process, as nothing could report it.
class Queue {
 public:
  virtual ~Queue() = default;
  // Queues `work`; it runs later on a thread of the queue's. Never runs it inline.
  virtual void async(std::function<void()> work) = 0;
  // Queues `work` to run once `when` has come: it then takes its turn after the items queued
  // before that moment. A thread of the queue's waits for the time itself. Never runs inline.
  virtual void asyncAt(DispatchTime when, std::function<void()> work) = 0;
};

// Runs work items one at a time, in the order they were queued, on one thread of its own.
// Destroying the queue drops the items that have not started and waits for the running one
// (unless the destructor runs on the queue's own thread; the running item then finishes after
// it); items queued afterwards are dropped. Dropped items are destroyed without running.
class SerialQueue final : public Queue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void async(std::function<void()> work) override;
  void asyncAt(DispatchTime when, std::function<void()> work) override;
  const std::string& label() const { return label_; }
  // True when called from a work item of this queue.
  bool isCurrent() const;

 private:
  struct State;
  std::string label_;
  std::shared_ptr<State> state_;
};

enum class QualityOfService { utility };

// The process-wide concurrent queue of a quality-of-service class: a few worker threads, none
// of them the main thread or a serial queue's. It is never destroyed.
Queue& globalQueue(QualityOfService qos);

// A repeating timer whose handler runs on a queue. It has no thread of its own: each run waits
// on the queue for its expiry, so the queue's own thread starts the handler when the time comes,
// with no hand-over between threads on the way. It does nothing until it has been scheduled,
// given a handler and resumed. The handler never runs concurrently with itself; expiries that
// fall due while it runs or waits to run give one later run, never a burst. A deadline already
// past at resume gives a first run at once. Destroying the timer stops it: a run still queued
// then does not call the handler, but one already running may be finishing. So the handler must
// not own the timer's owner (a cycle), nor use anything that dies with the timer; a weak_ptr to
// the owner serves.
class TimerSource {
 public:
  // `queue` must outlive the timer.
  explicit TimerSource(Queue& queue);
  ~TimerSource();
  TimerSource(const TimerSource&) = delete;
  TimerSource& operator=(const TimerSource&) = delete;

  // First expiry at `deadline`, then one at each `deadline + k * interval`; expiries missed
  // while the handler was busy are skipped, not made up. An interval of zero or less fires
  // once. `leeway` is accepted for the record: expiries are never deferred to group them.
  // Calling it again starts over from the new deadline.
  void schedule(DispatchTime deadline, std::chrono::nanoseconds interval,
                std::chrono::nanoseconds leeway);
  void setEventHandler(std::function<void()> handler);
  // Starts the timer. Call once; it fires once it also has a schedule and a handler.
  void resume();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// Parks the calling (main) thread for good. The process ends only through `exit` elsewhere.
[[noreturn]] void dispatchMain();

}  // namespace talvenor::platform
