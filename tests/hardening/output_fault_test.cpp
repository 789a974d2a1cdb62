// Standard output that cannot take frames, or takes only so many: the tool ends with status 1 and
// no message, and a file holds whole frames back to back up to the point where writing failed.
// A non-blocking pipe that fills is no failure.
// Over the program's table of backends: the synthetic service, or the real binary on each display
// server.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "backend.h"
#include "support/child_process.h"
#include "support/tool_contract.h"
#include "tool_launch.h"

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;
using testing::ChildOptions;
using testing::ChildProcess;
using testing::RunResult;

constexpr int fps = 60;
constexpr int width = 256;
constexpr int height = 144;  // 16:9, as the real displays, so that no bars break a picture
constexpr std::size_t frameBytes = testing::contract::frameBytes(width, height);

Command toolCommand(const Backend& backend) {
  return {backend.tool(), backend.arguments(fps, width, height)};
}

class OutputFault : public ::testing::TestWithParam<std::size_t> {
 protected:
  // The row's backend, or null (with the test skipped or failed) when it cannot run.
  std::unique_ptr<Backend> start() {
    const BackendRow& row = backendRows()[GetParam()];
    if (const std::string why = row.missing(); !why.empty()) {
      skipped_ = why;
      return nullptr;
    }
    auto backend = row.start();
    EXPECT_TRUE(backend) << row.name << " did not come up";
    return backend;
  }
  std::string skipped_;
};

#define START_OR_SKIP(backend)                     \
  const auto backend = start();                    \
  if (!skipped_.empty()) GTEST_SKIP() << skipped_; \
  ASSERT_TRUE(backend)

std::string fileContents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST_P(OutputFault, UnwritableOutputEndsWithOneAndNoMessage) {
  START_OR_SKIP(backend);
  const Command tool = toolCommand(*backend);
  struct Case {
    const char* description;
    Command command;
    std::optional<std::string> stdoutPath;
  };
  const Case cases[] = {
      {"on /dev/full, every write fails with ENOSPC", tool, "/dev/full"},
      {"closed", withOutputClosed(tool), std::nullopt},
      {"open for reading only, every write fails with EBADF", withOutputReadOnly(tool),
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ChildOptions options{.environment = backend->environment(), .stdoutPath = c.stdoutPath};
    const RunResult run = testing::runToEnd(c.command.program, c.command.arguments, 20s, options);
    ASSERT_TRUE(run.exit) << "still running after 20 s";
    EXPECT_TRUE(run.exit->exited) << "ended by signal " << run.exit->termSignal;
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.out, "");
  }
}

TEST_P(OutputFault, ClosedOutputIsNeverTakenOverByADescriptorOfTheTool) {
  // With descriptor 1 closed at start, the next descriptor the tool opens gets that number, and
  // frames meant for standard output would go into it: an X connection, an eventfd, a shared
  // memory file. Descriptor 1 may stay closed, or be held open for reading only; watch that it
  // is never open for writing while the tool lives.
  START_OR_SKIP(backend);
  const Command command = withOutputClosed(toolCommand(*backend));
  ChildProcess child(command.program, command.arguments, {.environment = backend->environment()});
  std::set<std::string> seen;
  const auto deadline = testing::Clock::now() + 20s;
  while (!child.wait(0s) && testing::Clock::now() < deadline) {
    if (const auto target = writableDescriptorOneOf(child.pid(), backend->tool())) {
      seen.insert(*target);
    }
  }
  std::string targets;
  for (const std::string& target : seen) targets += " " + target;
  EXPECT_TRUE(seen.empty()) << "descriptor 1 of the tool was open for writing on" << targets;
  const auto exit = child.wait(1s);
  ASSERT_TRUE(exit) << "still running after 20 s";
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->exitCode, 1);
  EXPECT_EQ(child.readStderrToEnd(1s), "");
}

TEST_P(OutputFault, NonBlockingPipeWaitsForAReaderThatPauses) {
  // A full non-blocking pipe answers EAGAIN; the writer waits for room and goes on with the
  // same frame, so the stream stays whole and in step and the tool keeps running.
  START_OR_SKIP(backend);
  const Command tool = toolCommand(*backend);
  ChildProcess child(tool.program, tool.arguments,
                     {.environment = backend->environment(), .stdoutNonBlocking = true});
  ASSERT_EQ(child.readStdout(frameBytes, 20s).size(), frameBytes) << "no first frame";
  // The reader pauses until the pipe is full, and then for some frame intervals more, each a
  // write that meets EAGAIN.
  ASSERT_TRUE(testing::waitForFullPipe(child.stdoutFd(), 20s)) << "the pipe never filled";
  std::this_thread::sleep_for(10 * 1000ms / fps);
  ASSERT_FALSE(child.wait(0s)) << "ended while its reader paused";
  for (int k = 0; k < 2 * fps; ++k) {
    const std::string frame = child.readStdout(frameBytes, 10s);
    ASSERT_EQ(frame.size(), frameBytes) << "frame " << k;
    ASSERT_TRUE(backend->isWholeFrame(frame, width, height)) << "frame " << k;
  }
  ASSERT_FALSE(child.wait(0s)) << "ended while its reader read";
  child.closeStdout();
  const auto exit = child.wait(10s);
  ASSERT_TRUE(exit) << "still running 10 s after its reader left";
  EXPECT_TRUE(exit->exited) << "ended by signal " << exit->termSignal;
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_EQ(child.readStderrToEnd(1s), "");
}

TEST_P(OutputFault, FileGetsWholeFramesBackToBackUntilItsSizeLimit) {
  START_OR_SKIP(backend);
  struct Case {
    const char* description;
    std::uint64_t limit;
    std::size_t wholeFrames;
  };
  const Case cases[] = {
      {"limit on a frame boundary", 3 * frameBytes, 3},
      {"limit inside a frame: the short write is continued, and the rest fails",
       5 * frameBytes + frameBytes / 2, 5},
      {"a second of frames", fps * frameBytes, fps},
  };
  // A wl_shm pool is a memfd, whose size falls under the file-size limit too, so the screencopy
  // service cannot start at a limit below its copy's size.
  if (backendRows()[GetParam()].name == "Screencopy") {
    GTEST_SKIP() << "the screencopy service's shared memory falls under the file-size limit";
  }
  const std::string path =
      ::testing::TempDir() + "hardening-frames-" + std::to_string(getpid()) + ".nv12";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Command command = withFileSizeLimit(toolCommand(*backend), c.limit);
    const RunResult run =
        testing::runToEnd(command.program, command.arguments, 30s,
                          {.environment = backend->environment(), .stdoutPath = path});
    ASSERT_TRUE(run.exit) << "still running after 30 s";
    EXPECT_TRUE(run.exit->exited) << "ended by signal " << run.exit->termSignal;
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_EQ(run.err, "");
    const std::string file = fileContents(path);
    ASSERT_EQ(file.size(), c.limit);
    for (std::size_t k = 0; k < c.wholeFrames; ++k) {
      ASSERT_TRUE(backend->isWholeFrame(std::string_view(file).substr(k * frameBytes, frameBytes),
                                        width, height))
          << "frame " << k;
    }
  }
  std::remove(path.c_str());
}

std::string rowName(const ::testing::TestParamInfo<std::size_t>& row) {
  return backendRows()[row.param].name;
}

INSTANTIATE_TEST_SUITE_P(EveryBackend, OutputFault, ::testing::ValuesIn(indexesOf(backendRows())),
                         rowName);

}  // namespace
}  // namespace talvenor::hardening
