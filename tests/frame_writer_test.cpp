#include "output/frame_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <numeric>
#include <string>
#include <vector>

namespace talvenor::output {
namespace {

// One scripted answer of the write call: a count to accept (clamped to what was asked), or -1
// with an errno.
struct Step {
  ssize_t result;
  int error = 0;
};

// A write(2) stand-in that follows a script and records every byte it accepted.
class ScriptedWrite {
 public:
  explicit ScriptedWrite(std::deque<Step> script) : script_(std::move(script)) {}

  ssize_t operator()(int fd, const std::uint8_t* data, std::size_t count) {
    ++calls;
    lastFd = fd;
    if (script_.empty()) {
      written.insert(written.end(), data, data + count);
      return static_cast<ssize_t>(count);
    }
    const Step step = script_.front();
    script_.pop_front();
    if (step.result < 0) {
      errno = step.error;
      return -1;
    }
    const auto accepted = std::min(static_cast<std::size_t>(step.result), count);
    written.insert(written.end(), data, data + accepted);
    return static_cast<ssize_t>(accepted);
  }

  int calls = 0;
  int lastFd = -1;
  std::vector<std::uint8_t> written;

 private:
  std::deque<Step> script_;
};

// One scripted answer of the wait: a count of ready descriptors with the events they report,
// or -1 with an errno.
struct PollStep {
  int result;
  short revents = POLLOUT;
  int error = 0;
};

// A poll(2) stand-in that follows a script; once it runs out, the descriptor is writable.
class ScriptedPoll {
 public:
  explicit ScriptedPoll(std::deque<PollStep> script) : script_(std::move(script)) {}

  int operator()(pollfd* fds, nfds_t count, int timeout) {
    ++calls;
    if (count != 1 || !(fds[0].events & POLLOUT) || timeout >= 0) ++malformed;
    lastFd = fds[0].fd;
    const PollStep step = script_.empty() ? PollStep{1} : script_.front();
    if (!script_.empty()) script_.pop_front();
    if (step.result < 0) {
      errno = step.error;
      return -1;
    }
    fds[0].revents = step.revents;
    return step.result;
  }

  int calls = 0;
  int malformed = 0;  // calls that did not wait, without a deadline, for this one descriptor
  int lastFd = -1;

 private:
  std::deque<PollStep> script_;
};

std::vector<std::uint8_t> frameBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return bytes;
}

TEST(WriteAllTest, FollowsEveryAnswerOfTheSystem) {
  struct Case {
    const char* description;
    std::deque<Step> script;
    WriteOutcome outcome;
    std::size_t bytesWritten;  // of the 1000-byte frame
    int calls;
    std::deque<PollStep> waits = {};
    int polls = 0;
  };
  const Case cases[] = {
      {"one write takes all", {}, WriteOutcome::written, 1000, 1},
      {"short writes continue", {{1}, {10}, {300}}, WriteOutcome::written, 1000, 4},
      {"interrupted before anything", {{-1, EINTR}, {-1, EINTR}}, WriteOutcome::written, 1000, 3},
      {"interrupted in the middle", {{400}, {-1, EINTR}, {100}}, WriteOutcome::written, 1000, 4},
      {"reader gone at once", {{-1, EPIPE}}, WriteOutcome::readerGone, 0, 1},
      {"reader gone mid-frame", {{512}, {-1, EPIPE}}, WriteOutcome::readerGone, 512, 2},
      {"descriptor not writable", {{-1, EBADF}}, WriteOutcome::failed, 0, 1},
      {"disk full mid-frame", {{100}, {-1, ENOSPC}}, WriteOutcome::failed, 100, 2},
      {"zero bytes written", {{0}}, WriteOutcome::failed, 0, 1},
      {"full pipe at once: wait, then the whole frame",
       {{-1, EAGAIN}},
       WriteOutcome::written,
       1000,
       2,
       {},
       1},
      {"full pipe mid-frame, twice: the frame goes on where it stopped",
       {{300}, {-1, EAGAIN}, {200}, {-1, EWOULDBLOCK}},
       WriteOutcome::written,
       1000,
       5,
       {},
       2},
      {"still full when the wait ends: wait again",
       {{-1, EAGAIN}, {-1, EAGAIN}, {-1, EAGAIN}},
       WriteOutcome::written,
       1000,
       4,
       {},
       3},
      {"wait interrupted: wait again",
       {{-1, EAGAIN}},
       WriteOutcome::written,
       1000,
       2,
       {{-1, 0, EINTR}, {-1, 0, EINTR}},
       3},
      {"reader gone during the wait: the next write says so",
       {{100}, {-1, EAGAIN}, {-1, EPIPE}},
       WriteOutcome::readerGone,
       100,
       3,
       {{1, POLLERR}},
       1},
      {"hang-up during the wait, then a write error",
       {{-1, EAGAIN}, {-1, EIO}},
       WriteOutcome::failed,
       0,
       2,
       {{1, POLLHUP}},
       1},
      {"the wait itself fails", {{-1, EAGAIN}}, WriteOutcome::failed, 0, 1, {{-1, 0, ENOMEM}}, 1},
  };
  const auto frame = frameBytes(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScriptedWrite write(c.script);
    ScriptedPoll poll(c.waits);
    errno = 0;
    EXPECT_EQ(writeAll(1, frame, write, poll), c.outcome);
    EXPECT_EQ(write.calls, c.calls);
    EXPECT_EQ(write.lastFd, 1);
    EXPECT_EQ(poll.calls, c.polls);
    EXPECT_EQ(poll.malformed, 0);
    EXPECT_EQ(poll.lastFd, c.polls > 0 ? 1 : -1);
    ASSERT_EQ(write.written.size(), c.bytesWritten);
    // Every byte once and in order: what went out is a prefix of the frame.
    EXPECT_TRUE(std::equal(write.written.begin(), write.written.end(), frame.begin()));
  }
}

TEST(WriteAllTest, ZeroByteWriteFailsWhateverErrnoWasLeft) {
  ScriptedWrite write(std::deque<Step>{{0}});
  errno = EPIPE;  // left by an earlier call; a zero-byte write sets none
  EXPECT_EQ(writeAll(1, frameBytes(10), write), WriteOutcome::failed);
}

TEST(WriteAllTest, EmptyRangeMakesNoCall) {
  ScriptedWrite write(std::deque<Step>{});
  EXPECT_EQ(writeAll(1, std::span<const std::uint8_t>(), write), WriteOutcome::written);
  EXPECT_EQ(write.calls, 0);
}

TEST(WriteAllTest, ManySmallWritesReassembleALargeFrame) {
  std::deque<Step> script;
  for (int i = 0; i < 5000; ++i) script.push_back({static_cast<ssize_t>(i % 977 + 1)});
  ScriptedWrite write(script);
  const auto frame = frameBytes(3'110'400);
  EXPECT_EQ(writeAll(1, frame, write), WriteOutcome::written);
  EXPECT_EQ(write.written, frame);
}

// Puts `fd` on standard output for its lifetime, with SIGPIPE ignored as the tool ignores it.
// The test's own standard output and signal disposition come back before anything is checked.
class StandardOutputSwap {
 public:
  explicit StandardOutputSwap(int fd) : saved_(dup(STDOUT_FILENO)) {
    std::fflush(stdout);
    dup2(fd, STDOUT_FILENO);
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &savedPipeAction_);
  }
  ~StandardOutputSwap() {
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
    sigaction(SIGPIPE, &savedPipeAction_, nullptr);
  }
  StandardOutputSwap(const StandardOutputSwap&) = delete;
  StandardOutputSwap& operator=(const StandardOutputSwap&) = delete;

 private:
  int saved_;
  struct sigaction savedPipeAction_ {};
};

// What the write ended in is handed back, for the caller to end the process by.
TEST(WriteFrameTest, ReportsHowTheWriteToStandardOutputEnded) {
  struct Case {
    const char* description;
    bool readerOpen;  // a pipe whose reading end is kept open
    bool pipe;        // else /dev/null opened for reading only: every write fails
    WriteOutcome outcome;
  };
  const Case cases[] = {
      {"a reader takes the frame", true, true, WriteOutcome::written},
      {"the reader went away", false, true, WriteOutcome::readerGone},
      {"standard output cannot be written", false, false, WriteOutcome::failed},
  };
  const auto frame = frameBytes(4096);  // within a pipe's buffer: the write never waits
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    int fds[2] = {-1, -1};
    if (c.pipe) {
      ASSERT_EQ(pipe(fds), 0);
      if (!c.readerOpen) close(fds[0]);
    } else {
      fds[1] = open("/dev/null", O_RDONLY | O_CLOEXEC);
      ASSERT_GE(fds[1], 0);
    }
    WriteOutcome outcome;
    {
      const StandardOutputSwap swap(fds[1]);
      outcome = writeFrameToStandardOutput(frame);
    }
    close(fds[1]);
    EXPECT_EQ(outcome, c.outcome);
    if (c.readerOpen) {
      std::vector<std::uint8_t> read(frame.size() + 1);
      EXPECT_EQ(::read(fds[0], read.data(), read.size()), static_cast<ssize_t>(frame.size()));
      read.resize(frame.size());
      EXPECT_EQ(read, frame);
      close(fds[0]);
    }
  }
}

}  // namespace
}  // namespace talvenor::output
