// The whole tool as a child process, on the synthetic capture service: what reaches the pipe,
// and every way the process ends.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/synthetic_tool.h"
#include "support/tool_contract.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t width = 320;
constexpr std::size_t height = 180;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);

const std::vector<std::string> streamArguments = {"7", "60", std::to_string(width),
                                                  std::to_string(height)};

ChildOptions scenario(const std::string& name, const std::string& description = "",
                      const std::string& status = "") {
  return {.environment = syntheticScenario(name, description, status)};
}

TEST(ProcessTest, StreamsWholeFramesAtAboutTheRequestedRate) {
  ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, streamArguments, scenario("stream"));
  ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);  // the stream has begun
  const auto start = Clock::now();
  int frames = 0;
  int last = -1;
  int changes = 0;
  while (Clock::now() - start < 1s) {
    const std::string frame = tool.readStdout(frameBytes, 5s);
    ASSERT_EQ(frame.size(), frameBytes);
    const auto k = syntheticFrameNumber(frame, width, height);
    ASSERT_TRUE(k) << "frame " << frames << " is not one the service made";
    if (*k != last) ++changes;
    last = *k;
    ++frames;
  }
  // Loose bounds: a loaded machine may fall behind, but never run ahead of the timer.
  EXPECT_GE(frames, 30);
  EXPECT_LE(frames, 66);
  EXPECT_GE(changes, 10);
}

TEST(ProcessTest, RepeatsTheLatestFrameWhileNoNewOneComes) {
  ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, streamArguments, scenario("one-frame"));
  const std::string first = tool.readStdout(frameBytes, 10s);
  ASSERT_EQ(first.size(), frameBytes);
  ASSERT_EQ(syntheticFrameNumber(first, width, height), 0);
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(tool.readStdout(frameBytes, 5s), first) << "repeat " << i;
  }
}

TEST(ProcessTest, GrowsItsOutputPipeForLargeFramesOnly) {
  struct Case {
    std::vector<std::string> arguments;
    int expectedPipeBytes;
  };
  const Case cases[] = {
      {{"7", "30", "1920", "1080"}, 1 << 20},   // 3 MB frames: the unprivileged limit
      {{"7", "30", "640", "480"}, 512 * 1024},  // 450 KiB frames, rounded up by the kernel
      {{"7", "30", "160", "90"}, 64 * 1024},    // small frames keep the default
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments[2]);
    ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, c.arguments, scenario("stream"));
    ASSERT_EQ(tool.readStdout(1, 10s).size(), 1u);
    EXPECT_EQ(fcntl(tool.stdoutFd(), F_GETPIPE_SZ), c.expectedPipeBytes);
  }
}

TEST(ProcessTest, ClosedPipeEndsQuietlyWithZero) {
  ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, streamArguments, scenario("stream"));
  ASSERT_EQ(tool.readStdout(frameBytes, 10s).size(), frameBytes);
  tool.closeStdout();
  const auto exit = tool.wait(5s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->exitCode, 0);
  EXPECT_EQ(tool.readStderrToEnd(1s), "");
}

// A start that waits (for a person in a dialog, say) still notices its reader: a closed pipe or
// a parent gone ends the tool with status 0 and no line, once the stream is let go.
TEST(ProcessTest, ClosedPipeOrParentGoneDuringTheStartEndsQuietlyAfterLettingTheStreamGo) {
  char folder[] = "/tmp/talvenor-start-waits-XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string record = std::string(folder) + "/record";
  ChildOptions options = scenario("start-waits");
  options.environment.push_back("TALVENOR_SYNTHETIC_RELEASED=" + record);
  const auto recorded = [&] {
    std::string text;
    if (FILE* file = fopen(record.c_str(), "r")) {
      char buffer[64] = {};
      text.assign(buffer, fread(buffer, 1, sizeof buffer, file));
      fclose(file);
    }
    return text;
  };
  // True once the synthetic start waits.
  const auto waiting = [&](std::string* failure) {
    for (const auto limit = Clock::now() + 10s; Clock::now() < limit;) {
      if (recorded() == "waiting\n") return true;
      std::this_thread::sleep_for(5ms);
    }
    *failure = "the start never began";
    return false;
  };
  for (const bool parentDies : {false, true}) {
    SCOPED_TRACE(parentDies ? "the parent gone" : "the pipe closed");
    unlink(record.c_str());
    std::string failure;
    if (parentDies) {
      const auto ended = runAndKillParent(TALVENOR_SYNTHETIC_TOOL, streamArguments, options,
                                          waiting, 10s, &failure);
      ASSERT_TRUE(ended) << failure;
      EXPECT_TRUE(WIFEXITED(ended->status));
      EXPECT_EQ(WEXITSTATUS(ended->status), 0);
    } else {
      ChildProcess tool(TALVENOR_SYNTHETIC_TOOL, streamArguments, options);
      ASSERT_TRUE(waiting(&failure)) << failure;
      tool.closeStdout();
      const auto exit = tool.wait(10s);
      EXPECT_TRUE(exit.has_value()) << "still waiting with its pipe closed";
      if (exit) {
        EXPECT_TRUE(exit->exited);
        EXPECT_EQ(exit->exitCode, 0);
        EXPECT_EQ(tool.readStderrToEnd(1s), "");
      }
    }
    EXPECT_EQ(recorded(), "waiting\nreleased\n");
  }
  unlink(record.c_str());
  rmdir(folder);
}

TEST(ProcessTest, ParentGoneEndsQuietlyWithZero) {
  // The tool's parent is a short-lived middle process; this test adopts the orphan, so the
  // tool sees its parent change and can be waited for here.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int toolPid[2];
  ASSERT_EQ(pipe(toolPid), 0);
  int leave[2];  // a byte on it lets the middle process go
  ASSERT_EQ(pipe(leave), 0);
  const pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    close(leave[1]);
    const pid_t tool = fork();
    if (tool == 0) {
      close(leave[0]);
      const int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, STDOUT_FILENO);
      setenv("TALVENOR_SYNTHETIC", "stream", 1);
      execl(TALVENOR_SYNTHETIC_TOOL, TALVENOR_SYNTHETIC_TOOL, "7", "60", "64", "64", nullptr);
      _exit(127);
    }
    if (write(toolPid[1], &tool, sizeof tool) != sizeof tool) _exit(1);
    char go = 0;
    _exit(read(leave[0], &go, 1) == 1 ? 0 : 1);
  }
  pid_t tool = -1;
  ASSERT_EQ(read(toolPid[0], &tool, sizeof tool), static_cast<ssize_t>(sizeof tool));
  close(toolPid[0]);
  close(toolPid[1]);
  close(leave[0]);
  // The parent leaves once the tool streams: a few frames written.
  const bool streaming = waitForBytesWritten(tool, 4 * contract::frameBytes(64, 64), 10s);
  ASSERT_EQ(write(leave[1], "g", 1), 1);
  close(leave[1]);
  EXPECT_TRUE(streaming) << "the tool wrote no frames";
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  const auto parentGone = Clock::now();

  pid_t ended = 0;
  while (ended == 0 && Clock::now() - parentGone < 10s) {
    ended = waitpid(tool, &status, WNOHANG);
    if (ended == 0) usleep(5000);
  }
  if (ended == 0) kill(tool, SIGKILL);
  ASSERT_EQ(ended, tool) << "the tool did not end after its parent left";
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The watchdog looks once a second; allow for a busy machine.
  EXPECT_LT(Clock::now() - parentGone, 3s);
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// How the tool comes to be under process 1.
enum class Spawner {
  parentGoneBeforeTheStart,  // a parent in a session of its own starts it and exits; the tool
                             // runs once adopted
  shellThatExits,            // setsid sh -c 'tool & exit'
  processOne,                // process 1 itself starts it
  processOneInANewSession,   // process 1 starts it as the leader of a new session
};

struct ProcessOneReport {
  enum Kind : int { none, unsupported, ended, stillRunning } kind = none;
  int value = 0;  // the wait status once ended, the errno when unsupported
};

// argv and envp arrays built before a fork, so the child needs no allocation.
struct Vector {
  explicit Vector(std::vector<std::string> items) : strings(std::move(items)) {
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

// Plain system calls only from here down to the exec: the test process may have threads.
void sendReport(int fd, ProcessOneReport report) {
  const int words[2] = {report.kind, report.value};
  [[maybe_unused]] const ssize_t n = write(fd, words, sizeof words);
}

[[noreturn]] void execTool(const Vector& argv, const Vector& envp, int out, int err) {
  dup2(out, STDOUT_FILENO);
  dup2(err, STDERR_FILENO);
  execve(argv.pointers[0], argv.pointers.data(), envp.pointers.data());
  _exit(127);
}

long monotonicMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000 + now.tv_nsec / 1'000'000;
}

// Process 1 of the namespace: starts the tool as `spawner` says, adopts every orphan, and
// reports how the tool ended or that it still ran after `waitMs`. Its exit kills the rest.
[[noreturn]] void beProcessOne(Spawner spawner, const Vector& tool, const Vector& shell,
                               const Vector& envp, int report, int out, int err, long waitMs) {
  pid_t middle = -1;
  switch (spawner) {
    case Spawner::parentGoneBeforeTheStart:
      middle = fork();
      if (middle == 0) {
        setsid();
        if (fork() == 0) {
          while (getppid() != 1) poll(nullptr, 0, 1);
          execTool(tool, envp, out, err);
        }
        _exit(0);
      }
      break;
    case Spawner::shellThatExits:
      middle = fork();
      if (middle == 0) {
        setsid();
        execTool(shell, envp, out, err);
      }
      break;
    case Spawner::processOne:
      if (fork() == 0) execTool(tool, envp, out, err);
      break;
    case Spawner::processOneInANewSession:
      if (fork() == 0) {
        setsid();
        execTool(tool, envp, out, err);
      }
      break;
  }
  close(err);  // the tool's copy alone keeps the test's standard error pipe open
  const long deadline = monotonicMs() + waitMs;
  for (;;) {
    int status = 0;
    const pid_t ended = waitpid(-1, &status, WNOHANG);
    if (ended > 0 && ended != middle) {
      sendReport(report, {ProcessOneReport::ended, status});
      _exit(0);
    }
    if (monotonicMs() >= deadline) {
      sendReport(report, {ProcessOneReport::stillRunning, 0});
      _exit(0);
    }
    poll(nullptr, 0, 2);
  }
}

struct ProcessOneRun {
  ProcessOneReport report;
  std::string err;
};

// Runs the synthetic tool under process 1 of a PID namespace of its own, which is what a
// container gives: orphans go to a process 1 the test controls, whatever this machine's
// process 1 and subreapers do, and it can tell how the tool ended.
ProcessOneRun runUnderProcessOne(Spawner spawner, long waitMs) {
  const Vector tool({TALVENOR_SYNTHETIC_TOOL, "7", "60", "64", "64"});
  const Vector shell(
      {"/bin/sh", "-c", R"("$0" "$@" & exit)", TALVENOR_SYNTHETIC_TOOL, "7", "60", "64", "64"});
  std::vector<std::string> environment{"TALVENOR_SYNTHETIC=stream"};
  for (char** e = environ; *e; ++e) {
    if (!std::string_view(*e).starts_with("TALVENOR_SYNTHETIC=")) environment.emplace_back(*e);
  }
  const Vector envp(std::move(environment));
  int report[2];
  int err[2];
  if (pipe2(report, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) std::abort();
  const int out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const pid_t outer = fork();
  if (outer == 0) {
    // The first child after unshare is process 1 of the new namespace. Without the privilege
    // for a PID namespace alone, a user namespace may grant it.
    if (unshare(CLONE_NEWPID) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) {
      sendReport(report[1], {ProcessOneReport::unsupported, errno});
      _exit(0);
    }
    const pid_t first = fork();
    if (first == 0) beProcessOne(spawner, tool, shell, envp, report[1], out, err[1], waitMs);
    if (first < 0) sendReport(report[1], {ProcessOneReport::unsupported, errno});
    close(err[1]);
    int status = 0;
    waitpid(first, &status, 0);
    _exit(0);
  }
  close(report[1]);
  close(err[1]);
  close(out);
  ProcessOneRun run;
  pollfd ready{report[0], POLLIN, 0};
  int words[2] = {};
  if (poll(&ready, 1, static_cast<int>(waitMs) + 10'000) == 1 &&
      read(report[0], words, sizeof words) == static_cast<ssize_t>(sizeof words)) {
    run.report = {static_cast<ProcessOneReport::Kind>(words[0]), words[1]};
  }
  close(report[0]);
  char buffer[4096];
  ssize_t n;
  while ((n = read(err[0], buffer, sizeof buffer)) > 0)
    run.err.append(buffer, static_cast<std::size_t>(n));
  close(err[0]);
  int status = 0;
  waitpid(outer, &status, 0);
  return run;
}

TEST(ProcessTest, ParentGoneAtTheSpawnEndsAtOnceUnlessProcessOneIsTheParent) {
  struct Case {
    const char* description;
    Spawner spawner;
    bool ends;
  };
  const Case cases[] = {
      {"adopted before main, from a session of its own", Spawner::parentGoneBeforeTheStart, true},
      {"started in the background by a shell that exits at once", Spawner::shellThatExits, true},
      {"process 1 is the real parent", Spawner::processOne, false},
      {"process 1 is the real parent, the tool leads a session", Spawner::processOneInANewSession,
       false},
  };
  // Past two ticks of the watchdog, which would have ended a tool whose parent changed later.
  constexpr long waitMs = 2500;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const ProcessOneRun run = runUnderProcessOne(c.spawner, waitMs);
    if (run.report.kind == ProcessOneReport::unsupported) {
      GTEST_SKIP() << "no PID namespace here: " << std::strerror(run.report.value);
    }
    ASSERT_NE(run.report.kind, ProcessOneReport::none)
        << "process 1 of the namespace never answered";
    EXPECT_EQ(run.err, "");
    if (!c.ends) {
      EXPECT_EQ(run.report.kind, ProcessOneReport::stillRunning)
          << "ended with wait status " << run.report.value;
      continue;
    }
    ASSERT_EQ(run.report.kind, ProcessOneReport::ended)
        << "still running after " << waitMs << " ms";
    EXPECT_TRUE(WIFEXITED(run.report.value)) << "wait status " << run.report.value;
    EXPECT_EQ(WEXITSTATUS(run.report.value), 0);
  }
}

TEST(ProcessTest, EachFailureEndsWithItsOneLine) {
  struct Case {
    const char* description;
    ChildOptions options;
    std::vector<std::string> arguments;
    std::string err;
  };
  const Case cases[] = {
      {"missing display", scenario("stream"), {"8", "30", "64", "64"}, contract::displayMissing},
      {"no displays at all",
       scenario("no-displays"),
       {"7", "30", "64", "64"},
       contract::displayMissing},
      {"display query refused",
       scenario("query-error", "Accès refusé à l’écran"),
       {"7", "30", "64", "64"},
       contract::permissionDenied("Accès refusé à l’écran")},
      {"empty description",
       scenario("query-error", ""),
       {"7", "30", "64", "64"},
       contract::permissionDenied("")},
      {"start of capture refused",
       scenario("start-error", "The stream could not start."),
       {"9", "60", "64", "64"},
       contract::permissionDenied("The stream could not start.")},
      {"stream stopped",
       scenario("stop-after", "The display went to sleep."),
       {"7", "60", "64", "64"},
       contract::streamStopped("The display went to sleep.")},
      {"frame status blank",
       scenario("status", "", "2"),
       {"7", "60", "64", "64"},
       contract::interrupted},
      {"frame status unknown",
       scenario("status", "", "-1"),
       {"7", "60", "64", "64"},
       contract::unsupportedStatus},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    ChildOptions options = c.options;
    options.discardStdout = true;
    const RunResult run = runToEnd(TALVENOR_SYNTHETIC_TOOL, c.arguments, 10s, options);
    ASSERT_TRUE(run.exit.has_value());
    EXPECT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(ProcessTest, OutputThatCannotBeWrittenEndsWithOneAndNoMessage) {
  const RunResult full =
      runToEnd(TALVENOR_SYNTHETIC_TOOL, streamArguments, 10s,
               {.environment = {"TALVENOR_SYNTHETIC=stream"}, .stdoutPath = "/dev/full"});
  ASSERT_TRUE(full.exit.has_value());
  EXPECT_TRUE(full.exit->exited);
  EXPECT_EQ(full.exit->exitCode, 1);
  EXPECT_EQ(full.err, "");
}

}  // namespace
}  // namespace talvenor::testing
