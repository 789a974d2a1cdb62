// The shared wait on several descriptors: which of them woke it, its deadline, and signals that
// interrupt it, on real pipes and a real signal.

#include "platform/wait.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "base/scoped_handle.h"

namespace talvenor::platform {

using base::Result;
using base::UniqueFd;
namespace {

using namespace std::chrono_literals;

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

Pipe makePipe() {
  int ends[2] = {-1, -1};
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

void putByte(const Pipe& pipe) { ASSERT_EQ(::write(pipe.write.get(), "x", 1), 1); }

enum class Deadline { none, past, soon };

std::optional<DispatchTime> deadlineOf(Deadline kind) {
  switch (kind) {
    case Deadline::none:
      return std::nullopt;
    case Deadline::past:
      return DispatchClock::now() - 1s;
    case Deadline::soon:
      return DispatchClock::now() + 50ms;
  }
  return std::nullopt;
}

TEST(WaitForDescriptors, SaysWhichDescriptorsWokeItOrThatTheDeadlineCame) {
  struct Case {
    const char* description;
    std::function<void(Pipe& first, Pipe& second)> prepare;
    Deadline deadline;
    bool leaveOutSecond;  // the second descriptor passed as -1, as an absent wake-up is
    int ready;
    short firstEvents;  // revents of the first, then of the second
    short secondEvents;
  };
  const Case cases[] = {
      {"the second of two readable", [](Pipe&, Pipe& b) { putByte(b); }, Deadline::none, false, 1,
       0, POLLIN},
      {"the first of two readable", [](Pipe& a, Pipe&) { putByte(a); }, Deadline::soon, false, 1,
       POLLIN, 0},
      {"both readable",
       [](Pipe& a, Pipe& b) {
         putByte(a);
         putByte(b);
       },
       Deadline::none, false, 2, POLLIN, POLLIN},
      {"a writer gone hangs up, unasked", [](Pipe&, Pipe& b) { b.write.reset(); }, Deadline::none,
       false, 1, 0, POLLHUP},
      {"a deadline already past still sees what is ready", [](Pipe& a, Pipe&) { putByte(a); },
       Deadline::past, false, 1, POLLIN, 0},
      {"a deadline already past with nothing ready only looks", [](Pipe&, Pipe&) {}, Deadline::past,
       false, 0, 0, 0},
      {"nothing ready: the deadline ends it", [](Pipe&, Pipe&) {}, Deadline::soon, false, 0, 0, 0},
      {"a negative descriptor is left out",
       [](Pipe& a, Pipe& b) {
         putByte(a);
         putByte(b);
       },
       Deadline::soon, true, 1, POLLIN, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Pipe first = makePipe();
    Pipe second = makePipe();
    c.prepare(first, second);
    pollfd descriptors[] = {{first.read.get(), POLLIN, 0},
                            {c.leaveOutSecond ? -1 : second.read.get(), POLLIN, 0}};
    const std::optional<DispatchTime> deadline = deadlineOf(c.deadline);
    const Result<int> waited = waitForDescriptors(descriptors, deadline);
    ASSERT_TRUE(waited.ok()) << waited.error().localizedDescription;
    EXPECT_EQ(*waited, c.ready);
    EXPECT_EQ(descriptors[0].revents, c.firstEvents);
    EXPECT_EQ(descriptors[1].revents, c.secondEvents);
    if (c.ready == 0 && deadline) {
      EXPECT_GE(DispatchClock::now(), *deadline) << "ended early";
    }
  }
}

std::atomic<int> signalsTaken{0};
void takeSignal(int) { signalsTaken.fetch_add(1); }

// Whether thread `tid` of this process is blocked in ppoll now.
bool blockedInPpoll(pid_t tid) {
  std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/syscall");
  long number = -1;
  return static_cast<bool>(file >> number) && number == SYS_ppoll;
}

// True once `condition` holds; false if it has not within a generous limit.
bool eventually(const std::function<bool()>& condition) {
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::yield();
  }
  return true;
}

TEST(WaitForDescriptors, ASignalDuringTheWaitWaitsOnToWhatItWaitsFor) {
  struct sigaction taken {};
  taken.sa_handler = takeSignal;  // no SA_RESTART: the wait sees EINTR
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGUSR1, &taken, &before), 0);

  const struct {
    const char* description;
    Deadline deadline;
    int ready;  // a descriptor made readable after the signal when 1
  } cases[] = {
      {"no deadline: the descriptor that comes after it", Deadline::none, 1},
      {"a deadline: that deadline, not sooner", Deadline::soon, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    signalsTaken = 0;
    Pipe pipe = makePipe();
    pollfd descriptors[] = {{pipe.read.get(), POLLIN, 0}};
    // Long enough to be signalled inside: the signal is sent only once the wait is under way.
    const std::optional<DispatchTime> deadline =
        c.deadline == Deadline::none ? std::nullopt : std::optional(DispatchClock::now() + 2s);
    std::atomic<pid_t> waiter{0};
    std::optional<Result<int>> waited;
    std::atomic<bool> returned{false};
    std::thread thread([&] {
      waiter = static_cast<pid_t>(::syscall(SYS_gettid));
      waited = waitForDescriptors(descriptors, deadline);
      returned = true;
    });
    ASSERT_TRUE(eventually([&] { return waiter != 0 && blockedInPpoll(waiter); }));
    ::pthread_kill(thread.native_handle(), SIGUSR1);
    ASSERT_TRUE(eventually([] { return signalsTaken == 1; }));
    if (c.ready == 1) {
      // Back in the wait after the signal, then the descriptor comes.
      EXPECT_TRUE(eventually([&] { return returned || blockedInPpoll(waiter); }));
      EXPECT_FALSE(returned) << "the signal ended the wait";
      putByte(pipe);
    }
    thread.join();
    ASSERT_TRUE(waited);
    if (!waited->ok()) {
      ADD_FAILURE() << waited->error().localizedDescription;
      continue;
    }
    EXPECT_EQ(**waited, c.ready);
    if (deadline) {
      EXPECT_GE(DispatchClock::now(), *deadline) << "ended early";
    }
  }
  ::sigaction(SIGUSR1, &before, nullptr);
}

}  // namespace
}  // namespace talvenor::platform
