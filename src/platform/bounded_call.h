#pragma once

// Work that may never return (a call into a library that has no timed wait), waited for with a
// deadline.

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "platform/dispatch.h"

namespace talvenor::platform {

enum class CallOutcome {
  finished,   // the work returned in time: the value is set
  timedOut,   // the deadline passed first
  cancelled,  // a stop was requested first
  noThread,   // no thread could be started; the work never ran
};

template <class T>
struct BoundedCall {
  CallOutcome outcome = CallOutcome::noThread;
  std::optional<T> value;  // set only when finished
};

namespace detail {
template <class T>
struct BoundedCallState {
  std::mutex mutex;
  std::condition_variable_any done;
  std::optional<T> value;
};
}  // namespace detail

// Runs `work` on a thread of its own and waits until it returns, `deadline` passes or `stop` is
// requested. Work that returned in time has its thread joined before the value is handed back,
// so no thread of it is still ending when the caller goes on (to exit, say). On a timeout or a
// cancel nobody waits for the work any more: its thread goes on alone and ends when the work
// returns, or with the process. So `work` must own all it uses (copies, shared pointers, never
// references to the caller's objects); a late result is destroyed on that thread, unseen.
// `work` must not throw.
template <class Work>
BoundedCall<std::invoke_result_t<Work&>> callWithin(DispatchTime deadline, Work work,
                                                    std::stop_token stop = {}) {
  using T = std::invoke_result_t<Work&>;
  auto state = std::make_shared<detail::BoundedCallState<T>>();
  std::thread thread;
  try {
    thread = std::thread([state, work = std::move(work)]() mutable {
      T value = work();
      const std::lock_guard lock(state->mutex);
      state->value.emplace(std::move(value));
      state->done.notify_all();
    });
  } catch (const std::system_error&) {
    return {CallOutcome::noThread, std::nullopt};
  }
  std::unique_lock lock(state->mutex);
  if (state->done.wait_until(lock, stop, deadline, [&] { return state->value.has_value(); })) {
    BoundedCall<T> call{CallOutcome::finished, std::move(state->value)};
    lock.unlock();
    thread.join();
    return call;
  }
  thread.detach();
  return {stop.stop_requested() ? CallOutcome::cancelled : CallOutcome::timedOut, std::nullopt};
}

}  // namespace talvenor::platform
