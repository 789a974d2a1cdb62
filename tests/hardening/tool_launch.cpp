/*
 * Builds command lines that wrap the tool in a small shell script, and finds, inspects and reaps
 * the resulting processes through /proc and waitpid. Wrappers that exec keep the process id, so
 * the id of the started shell becomes that of the tool. Until the exec has happened that id still
 * belongs to the shell, which is why the lookups compare the running executable before they report
 * anything.
 */
#include "tool_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <thread>

namespace talvenor::hardening {
namespace {

using namespace std::chrono_literals;

// `script` runs with the tool and its arguments as "$@".
Command throughShell(const std::string& script, const Command& tool) {
  // The argument after the script becomes $0, so "$@" starts at the tool's program; without the
  // extra "sh" the program would be lost from it.
  Command shell{"/bin/sh", {"-c", script, "sh", tool.program}};
  shell.arguments.insert(shell.arguments.end(), tool.arguments.begin(), tool.arguments.end());
  return shell;
}

std::optional<std::string> linkTarget(const std::string& path) {
  std::error_code error;
  const std::filesystem::path target = std::filesystem::read_symlink(path, error);
  if (error) return std::nullopt;
  return target.string();
}

bool runs(pid_t pid, const std::string& program) {
  const auto exe = linkTarget("/proc/" + std::to_string(pid) + "/exe");
  std::error_code error;
  // Compares the files themselves, so a different path to the same binary matches; an error counts
  // as no match.
  return exe && std::filesystem::equivalent(*exe, program, error);
}

}  // namespace

Command withOutputClosed(const Command& tool) { return throughShell("exec \"$@\" >&-", tool); }

Command withOutputReadOnly(const Command& tool) {
  return throughShell("exec \"$@\" 1</dev/null", tool);
}

Command withFileSizeLimit(const Command& tool, std::uint64_t bytes) {
  Command limited{"prlimit", {"--fsize=" + std::to_string(bytes), "--", tool.program}};
  limited.arguments.insert(limited.arguments.end(), tool.arguments.begin(), tool.arguments.end());
  // An ignored signal stays ignored across exec, unlike a handler, so the trap carries through
  // prlimit to the tool.
  return throughShell("trap '' XFSZ; exec \"$@\"", limited);
}

// No exec here: the shell must stay alive as the parent.
Command underAParent(const Command& tool) { return throughShell("\"$@\" & wait", tool); }

std::optional<pid_t> childRunning(pid_t parent, const std::string& program,
                                  testing::Clock::duration timeout) {
  const auto deadline = testing::Clock::now() + timeout;
  const std::string list =
      "/proc/" + std::to_string(parent) + "/task/" + std::to_string(parent) + "/children";
  while (testing::Clock::now() < deadline) {
    std::ifstream children(list);
    pid_t child = 0;
    // A freshly forked child still runs the shell's image, so it is polled again until its exec.
    if (children >> child && runs(child, program)) return child;
    std::this_thread::sleep_for(1ms);
  }
  return std::nullopt;
}

std::optional<std::string> writableDescriptorOneOf(pid_t pid, const std::string& program) {
  if (!runs(pid, program)) return std::nullopt;
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/1";
  auto target = linkTarget(fd);
  std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/1");
  std::string field;
  std::string flags;
  // Reads name and value pairs and stops with the value of "flags:" in `flags`.
  while (info >> field >> flags && field != "flags:") {
  }
  if (!target || field != "flags:") return std::nullopt;  // closed, or gone meanwhile
  // The flags are octal and the access mode is their low two bits: 0100001 is write-only and
  // passes, 0100000 is read-only and gives nullopt.
  if ((std::stoul(flags, nullptr, 8) & O_ACCMODE) == O_RDONLY) return std::nullopt;
  return target;
}

AdoptingOrphans::AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 1); }

AdoptingOrphans::~AdoptingOrphans() { prctl(PR_SET_CHILD_SUBREAPER, 0); }

std::optional<testing::ExitState> AdoptingOrphans::waitFor(pid_t pid,
                                                           testing::Clock::duration timeout) {
  const auto deadline = testing::Clock::now() + timeout;
  for (;;) {
    int status = 0;
    // Only a child can be waited for, so the object must exist before the tool's parent dies.
    const pid_t ended = waitpid(pid, &status, WNOHANG);
    if (ended == pid) {
      testing::ExitState state;
      state.exited = WIFEXITED(status);
      state.exitCode = state.exited ? WEXITSTATUS(status) : -1;
      state.termSignal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
      return state;
    }
    if (ended < 0 && errno != EINTR) return std::nullopt;
    if (testing::Clock::now() >= deadline) {
      // SIGKILL cannot be caught, so the blocking wait that follows ends and leaves no zombie.
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return std::nullopt;
    }
    std::this_thread::sleep_for(2ms);
  }
}

}  // namespace talvenor::hardening
