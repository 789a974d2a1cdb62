#include "output/paced_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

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
    // Once the script runs out, everything asked for is accepted, so a script lists only the
    // unusual answers and a retrying caller still finishes.
    if (script_.empty()) {
      written.insert(written.end(), data, data + count);
      return static_cast<ssize_t>(count);
    }
    const Step step = script_.front();
    script_.pop_front();
    // Must come before the cast below, which would turn -1 into a huge count.
    if (step.result < 0) {
      errno = step.error;
      return -1;
    }
    const auto accepted = std::min(static_cast<std::size_t>(step.result), count);
    written.insert(written.end(), data, data + accepted);
    return static_cast<ssize_t>(accepted);
  }

  // The tests read these afterwards, so writeAll has to call this very object, not a copy.
  int calls = 0;
  int lastFd = -1;
  std::vector<std::uint8_t> written;

 private:
  std::deque<Step> script_;
};

std::vector<std::uint8_t> frameBytes(std::size_t size) {
  std::vector<std::uint8_t> bytes(size);
  // The i / 256 term shifts each block of 256, so a block sent twice or skipped shows: byte 0 is
  // 0, byte 256 is 1.
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + i / 256);
  return bytes;
}

TEST(WriteAllTest, FollowsEveryAnswerOfTheSystem) {
  struct Case {
    const char* description;
    std::deque<Step> script;
    WriteOutcome outcome;
    std::size_t bytesWritten;  // of the 1000-byte frame
    // Includes the final call after the script: 1, 10 and 300 leave 689 bytes for a fourth.
    int calls;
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
      {"would block", {{-1, EAGAIN}}, WriteOutcome::failed, 0, 1},
      {"zero bytes written", {{0}}, WriteOutcome::failed, 0, 1},
  };
  const auto frame = frameBytes(1000);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ScriptedWrite write(c.script);
    errno = 0;
    EXPECT_EQ(writeAll(1, frame, write), c.outcome);
    EXPECT_EQ(write.calls, c.calls);
    EXPECT_EQ(write.lastFd, 1);
    // Fatal on a mismatch, so the comparison below cannot run past the end of the frame.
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
  // Sizes cycle from 1 to 977 and add up to 2,395,435 bytes; one last unscripted call takes the
  // remaining 714,965.
  for (int i = 0; i < 5000; ++i) script.push_back({static_cast<ssize_t>(i % 977 + 1)});
  ScriptedWrite write(script);
  const auto frame = frameBytes(3'110'400);
  EXPECT_EQ(writeAll(1, frame, write), WriteOutcome::written);
  EXPECT_EQ(write.written, frame);
}

using WriteFrameDeathTest = ::testing::Test;

TEST(WriteFrameDeathTest, EndsQuietlyByHowTheWriteFailed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto frame = frameBytes(4096);
  // With SIGPIPE ignored and the read end closed, the write returns EPIPE instead of killing the
  // child. The pattern demands empty standard error.
  EXPECT_EXIT(
      {
        signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (pipe(fds) != 0) std::abort();
        close(fds[0]);
        dup2(fds[1], STDOUT_FILENO);
        writeFrameToStandardOutput(frame);
      },
      ::testing::ExitedWithCode(0), "^$");
  EXPECT_EXIT(
      {
        close(STDOUT_FILENO);
        writeFrameToStandardOutput(frame);
      },
      ::testing::ExitedWithCode(1), "^$");
}

}  // namespace
}  // namespace talvenor::output
