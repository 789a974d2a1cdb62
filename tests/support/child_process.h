#pragma once

// Runs the tool as a real child process, for tests of what it shows from outside.

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::testing {

using Clock = std::chrono::steady_clock;

// How a child ended.
struct ExitState {
  bool exited = false;  // true: exitCode is set; false: ended by termSignal
  int exitCode = -1;
  int termSignal = 0;
};

struct ChildOptions {
  std::vector<std::string> environment;   // NAME=value pairs added to this process's own
  bool discardStdout = false;             // standard output to /dev/null instead of a pipe
  std::optional<std::string> stdoutPath;  // standard output opened on this file (O_WRONLY)
  bool stdoutNonBlocking = false;  // the pipe's writing end set O_NONBLOCK, as some parents do
};

// A child with pipes on its standard output and error. Killed and reaped if still running when
// destroyed.
class ChildProcess {
 public:
  ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
               const ChildOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The reading end of the child's standard output, or -1.
  int stdoutFd() const { return stdout_; }
  // Reads exactly `count` bytes of standard output, or fewer when it ends or the deadline
  // passes first.
  std::string readStdout(std::size_t count, Clock::duration timeout);
  // Everything on standard output until it closes or the deadline passes.
  std::string readStdoutToEnd(Clock::duration timeout);
  void closeStdout();
  // Waits for the child to end; nullopt when the deadline passes first.
  std::optional<ExitState> wait(Clock::duration timeout);
  // The same, reading and dropping standard output meanwhile, so that a full pipe cannot hold
  // up a child that is still writing frames.
  std::optional<ExitState> waitReadingStdout(Clock::duration timeout);
  // Standard error until it closes (call after the child ended).
  std::string readStderrToEnd(Clock::duration timeout);

 private:
  pid_t pid_ = -1;
  int stdout_ = -1;
  int stderr_ = -1;
  std::optional<ExitState> ended_;
};

struct RunResult {
  std::string out;
  std::string err;
  std::optional<ExitState> exit;  // nullopt: still running at the deadline (then killed)
};

// Runs to the end with standard output and error collected.
RunResult runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                   Clock::duration timeout, const ChildOptions& options = {});

// How a program ended once its parent was gone.
struct OrphanEnding {
  int status = 0;                       // as waitpid gives it
  Clock::duration afterParentKilled{};  // from the parent's SIGKILL to the program's end
};

// Starts `program` (standard output and error on /dev/null) from a shell that is its parent,
// kills the shell with SIGKILL once `ready` has returned true (false, with the reason in
// `failure`, gives up and kills the program), and waits up to `patience` for the orphan, which
// comes to this process (a child subreaper meanwhile). nullopt, with the reason in `failure`,
// when it cannot be started or has not ended by then.
std::optional<OrphanEnding> runAndKillParent(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const ChildOptions& options,
                                             const std::function<bool(std::string*)>& ready,
                                             Clock::duration patience, std::string* failure);

// Waits until process `pid` has written at least `bytes` bytes in all (its /proc io record, which
// counts writes to /dev/null too); false when it ends or the deadline passes first.
bool waitForBytesWritten(pid_t pid, std::uint64_t bytes, Clock::duration timeout);

// Waits until the pipe whose reading end is `fd` is full, but for less than a page (a writer
// blocks, or meets EAGAIN, with less room than that); false when the deadline passes first.
bool waitForFullPipe(int fd, Clock::duration timeout);

// Whether the tool, whose end `ended` is (nullopt: it had not ended), exited with status 1 and
// wrote exactly one stop line, one that names the display `display` (quoted, as descriptions
// name a display) where given. Its standard error goes to `err` where given.
::testing::AssertionResult endedWithOneStopLine(ChildProcess& tool,
                                                const std::optional<ExitState>& ended,
                                                std::string_view display = {},
                                                std::string* err = nullptr);

}  // namespace talvenor::testing
