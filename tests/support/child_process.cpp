/*
 * Spawns programs with their output on pipes, collects what they write and reports how they end,
 * within time limits the caller sets. The constructor starts the process and keeps the reading
 * ends; the read methods share one poll loop, and waiting polls for the exit status and remembers
 * it, because a process can be reaped only once. Waiting while a pipe fills could stall both
 * sides, so the combined helpers read on a second thread. The remaining functions watch a pipe or
 * a process from outside, kill a program's parent to see how the orphan ends, and turn an ending
 * into a test assertion.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support/tool_contract.h"

extern char** environ;

namespace talvenor::testing {
namespace {

// Clamped at zero because poll takes a negative timeout as "wait forever". Fractions are cut off:
// 0.9 ms left gives 0, which makes poll check once without sleeping.
int remainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Appends what `fd` has until `count` bytes were read, it closes, or the deadline passes.
void readInto(int fd, std::string& out, std::size_t count, Clock::time_point deadline) {
  char buffer[65536];
  // A descriptor of -1, meaning no pipe, yields nothing at once. With npos as `count` the size
  // test never stops the loop, so only end of file, an error or the deadline does.
  while (fd >= 0 && out.size() < count) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, remainingMs(deadline));
    // A signal restarts the loop, and the timeout is worked out again from the fixed deadline, so
    // interruptions don't lengthen the wait.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    // Never asks for more than is still missing, so bytes past `count` stay in the pipe for the
    // next read.
    const std::size_t want = std::min(sizeof buffer, count - out.size());
    const ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

// The field that doesn't apply keeps its default: a child killed by SIGKILL gives exited false,
// exitCode -1 and termSignal 9.
ExitState decode(int status) {
  ExitState state;
  if (WIFEXITED(status)) {
    state.exited = true;
    state.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    state.termSignal = WTERMSIG(status);
  }
  return state;
}

}  // namespace

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& arguments,
                           const ChildOptions& options) {
  int out[2] = {-1, -1};
  int err[2];
  // Close-on-exec keeps these descriptors out of spawned programs; the copies that dup2 puts on 1
  // and 2 don't carry the flag. Without a pipe, `out` stays at -1 and the later steps skip it.
  if (!options.discardStdout && !options.stdoutPath && pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The flag belongs to the open pipe end, not the descriptor number, so the child's copy on
  // descriptor 1 has it too. The reading end is not affected.
  if (options.stdoutNonBlocking && out[1] >= 0 && fcntl(out[1], F_SETFL, O_NONBLOCK) != 0) {
    throw std::runtime_error("O_NONBLOCK");
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (options.discardStdout) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  } else if (options.stdoutPath) {
    posix_spawn_file_actions_addopen(&actions, 1, options.stdoutPath->c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
  } else {
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  }
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);

  std::vector<std::string> args = {program};
  args.insert(args.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of `args`, which must therefore be complete by now and
  // outlive the spawn. The same holds for `envp` and `env`.
  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // The test's own settings replace inherited ones of the same name.
  const auto overridden = [&options](std::string_view entry) {
    // The name keeps its equals sign, so a setting for PATH replaces "PATH=/bin" but leaves
    // "PATHEXT=x" alone.
    const std::string_view name = entry.substr(0, entry.find('=') + 1);
    return std::any_of(options.environment.begin(), options.environment.end(),
                       [name](const std::string& e) { return e.starts_with(name); });
  };
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    if (!overridden(*e)) env.emplace_back(*e);
  }
  env.insert(env.end(), options.environment.begin(), options.environment.end());
  std::vector<char*> envp;
  envp.reserve(env.size() + 1);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  // The program is taken as a path, with no search through PATH. The error comes back as the
  // return value, which is why `rc` rather than errno is reported.
  const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its writing ends, or reading would never see end of file after the
  // child has closed its own.
  if (out[1] >= 0) close(out[1]);
  close(err[1]);
  if (rc != 0) {
    // A constructor that throws gets no destructor call, so the reading ends are closed here.
    if (out[0] >= 0) close(out[0]);
    close(err[0]);
    throw std::runtime_error("posix_spawn " + program + ": " + std::strerror(rc));
  }
  stdout_ = out[0];
  stderr_ = err[0];
}

ChildProcess::~ChildProcess() {
  // Once the child has been reaped its pid may belong to another process, so an ended child must
  // not be signalled.
  if (!ended_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
  }
  if (stdout_ >= 0) close(stdout_);
  if (stderr_ >= 0) close(stderr_);
}

std::string ChildProcess::readStdout(std::size_t count, Clock::duration timeout) {
  std::string out;
  readInto(stdout_, out, count, Clock::now() + timeout);
  return out;
}

std::string ChildProcess::readStdoutToEnd(Clock::duration timeout) {
  std::string out;
  readInto(stdout_, out, std::string::npos, Clock::now() + timeout);
  return out;
}

void ChildProcess::closeStdout() {
  if (stdout_ >= 0) close(stdout_);
  // Keeps the destructor from closing the number again after it may have been reused; later reads
  // return an empty string.
  stdout_ = -1;
}

std::optional<ExitState> ChildProcess::wait(Clock::duration timeout) {
  // A second waitpid would fail on a reaped child, so repeated calls answer from the stored state.
  if (ended_) return ended_;
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      ended_ = decode(status);
      return ended_;
    }
    // Tested after waitpid, so even a zero or negative timeout checks the child once.
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string ChildProcess::readStderrToEnd(Clock::duration timeout) {
  std::string err;
  readInto(stderr_, err, std::string::npos, Clock::now() + timeout);
  return err;
}

RunResult runToEnd(const std::string& program, const std::vector<std::string>& arguments,
                   Clock::duration timeout, const ChildOptions& options) {
  ChildProcess child(program, arguments, options);
  RunResult result;
  const auto deadline = Clock::now() + timeout;
  // Drain both pipes while waiting, so a chatty child cannot block on a full pipe.
  std::thread errors([&] { result.err = child.readStderrToEnd(timeout); });
  if (!options.discardStdout && !options.stdoutPath) result.out = child.readStdoutToEnd(timeout);
  // Reading may have used up the time, leaving a negative duration here; a child that has already
  // ended is still noticed.
  result.exit = child.wait(deadline - Clock::now());
  // Only signals: `ended_` stays empty, so the destructor of `child` does the reaping.
  if (!result.exit) kill(child.pid(), SIGKILL);
  errors.join();
  return result;
}

std::optional<ExitState> ChildProcess::waitReadingStdout(Clock::duration timeout) {
  // The thread touches only the output pipe while this one waits, so they share no changing state.
  // If another process holds the pipe open, the join lasts until the timeout.
  std::thread drain([&] { readStdoutToEnd(timeout); });
  std::optional<ExitState> ended = wait(timeout);
  drain.join();
  return ended;
}

bool waitForFullPipe(int fd, Clock::duration timeout) {
  constexpr int pageBytes = 4096;
  const int capacity = ::fcntl(fd, F_GETPIPE_SZ);
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int held = 0;
    // With a capacity of 65536, this holds from 61441 unread bytes on. A descriptor that isn't a
    // pipe has no capacity, so the loop runs out its time and returns false.
    if (capacity > 0 && ::ioctl(fd, FIONREAD, &held) == 0 && held + pageBytes > capacity) {
      return true;
    }
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool waitForBytesWritten(pid_t pid, std::uint64_t bytes, Clock::duration timeout) {
  const std::string record = "/proc/" + std::to_string(pid) + "/io";
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    // Opened afresh each round to get current counters. The record is a list of pairs such as
    // "wchar: 1200", which would satisfy a request for 1000 bytes.
    std::ifstream io(record);
    std::string field;
    std::uint64_t value = 0;
    bool read = false;
    while (io >> field >> value) {
      if (field != "wchar:") continue;
      read = true;
      if (value >= bytes) return true;
    }
    if (!read) return false;  // gone
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return false;
}

std::optional<OrphanEnding> runAndKillParent(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const ChildOptions& options,
                                             const std::function<bool(std::string*)>& ready,
                                             Clock::duration patience, std::string* failure) {
  // Orphans come to this process, so it can see how the program ends once its parent is gone;
  // afterwards it is a subreaper again only if it was one before.
  int wasSubreaper = 0;
  if (::prctl(PR_GET_CHILD_SUBREAPER, &wasSubreaper) != 0 ||
      ::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    *failure = "cannot become a child subreaper";
    return std::nullopt;
  }
  // Declared before `parent`, so it is destroyed after it: the old setting returns only when the
  // shell has been dealt with, on early returns too.
  struct Restore {
    int was;
    ~Restore() { ::prctl(PR_SET_CHILD_SUBREAPER, was); }
  } restore{wasSubreaper};
  // After -c and the script, the shell takes the next argument as $0, here the program, and the
  // rest as "$@". Only the pid reaches the pipe, and the final wait keeps the shell alive as the
  // parent.
  const std::string script = R"("$0" "$@" >/dev/null 2>/dev/null & echo $!; wait)";
  std::vector<std::string> shellArguments = {"-c", script, program};
  shellArguments.insert(shellArguments.end(), arguments.begin(), arguments.end());
  ChildProcess parent("/bin/sh", shellArguments, options);
  std::string line;
  // Needs `options` that leave standard output on the pipe; otherwise the read is empty and this
  // gives up. For "4242" and a newline, five one-byte reads build the line, and stol stops at the
  // newline.
  while (line.find('\n') == std::string::npos) {
    const std::string more = parent.readStdout(1, std::chrono::seconds(10));
    if (more.empty()) {
      *failure = "the shell did not say which process it started";
      return std::nullopt;
    }
    line += more;
  }
  const auto child = static_cast<pid_t>(std::stol(line));
  if (!ready(failure)) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    return std::nullopt;
  }

  ::kill(parent.pid(), SIGKILL);
  // The orphan is handed over when the shell exits, so the shell's end must be seen first; until
  // then waitpid would not know the program as a child of this process.
  if (!parent.wait(std::chrono::seconds(5))) {
    *failure = "the shell outlived SIGKILL";
    return std::nullopt;
  }
  const auto killed = Clock::now();
  int status = 0;
  pid_t reaped = 0;
  // Zero means still running, so the loop ends on the program's end, an error or the end of
  // `patience`.
  while ((reaped = ::waitpid(child, &status, WNOHANG)) == 0 && Clock::now() - killed < patience) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (reaped != child) {
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    *failure = "the program was still running after its parent was gone";
    return std::nullopt;
  }
  return OrphanEnding{status, Clock::now() - killed};
}

::testing::AssertionResult endedWithOneStopLine(ChildProcess& tool,
                                                const std::optional<ExitState>& ended,
                                                std::string_view display, std::string* err) {
  if (!ended) return ::testing::AssertionFailure() << "the tool did not end";
  const std::string text = tool.readStderrToEnd(std::chrono::seconds(1));
  // Handed over before the checks, so the caller has the text even when the assertion fails.
  if (err) *err = text;
  if (!ended->exited || ended->exitCode != 1) {
    return ::testing::AssertionFailure()
           << "ended " << (ended->exited ? "with status " : "by signal ")
           << (ended->exited ? ended->exitCode : ended->termSignal) << ": " << text;
  }
  if (!contract::isStopLine(text)) {
    return ::testing::AssertionFailure() << "not exactly one stop line: " << text;
  }
  // Searching with the quotes keeps DP-1 from matching a line that names "DP-10".
  if (!display.empty() && text.find("\"" + std::string(display) + "\"") == std::string::npos) {
    return ::testing::AssertionFailure() << "the display \"" << display << "\" not named: " << text;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace talvenor::testing
