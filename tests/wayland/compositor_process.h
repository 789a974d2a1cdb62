#pragma once

// What the compositor harnesses share: a private runtime folder, a process group started with an
// exact environment (as another user where asked), and waits on files with a deadline.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace talvenor::testing {

// The full path of `program` on PATH, or nullopt: how a test tells that a package is absent.
std::optional<std::string> findProgram(const std::string& program);

// A user to run a compositor as.
struct RunAs {
  uid_t uid = 0;
  gid_t gid = 0;
};

// The unprivileged user the tests run sway as (sway refuses root): this process's own user
// when it is not root; as root, "talvenor-test", made with useradd when missing. nullopt (with
// the reason in `failure`) when it cannot be had.
std::optional<RunAs> unprivilegedTestUser(std::string* failure);

// A fresh 0700 folder under /tmp, owned by `owner` (nullopt: this process's user), removed with
// everything in it when destroyed.
class RuntimeDirectory {
 public:
  static std::unique_ptr<RuntimeDirectory> make(const std::optional<RunAs>& owner,
                                                std::string* failure);
  explicit RuntimeDirectory(std::string path) : path_(std::move(path)) {}
  ~RuntimeDirectory();
  RuntimeDirectory(const RuntimeDirectory&) = delete;
  RuntimeDirectory& operator=(const RuntimeDirectory&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A program run as the leader of a new process group, with exactly `environment`, standard
// input from /dev/null and standard output and error to `logPath`. Destroying it ends the whole
// group: SIGTERM, then SIGKILL for whatever is left after a few seconds; nothing is left behind.
class ProcessGroup {
 public:
  static std::unique_ptr<ProcessGroup> spawn(const std::string& program,
                                             const std::vector<std::string>& arguments,
                                             const std::vector<std::string>& environment,
                                             const std::optional<RunAs>& runAs,
                                             const std::string& logPath, std::string* failure);
  explicit ProcessGroup(pid_t pid) : pid_(pid) {}
  ~ProcessGroup() { stop(); }
  ProcessGroup(const ProcessGroup&) = delete;
  ProcessGroup& operator=(const ProcessGroup&) = delete;

  pid_t pid() const { return pid_; }
  // False once the leader has ended (it is reaped then).
  bool running();
  // Ends the group as described above, and reaps the leader.
  void stop();

 private:
  pid_t pid_;
  bool reaped_ = false;
};

// What every compositor harness holds while its compositor runs.
class RunningCompositor {
 public:
  RunningCompositor(std::unique_ptr<RuntimeDirectory> directory,
                    std::unique_ptr<ProcessGroup> group, std::string socketPath)
      : directory_(std::move(directory)),
        group_(std::move(group)),
        socketPath_(std::move(socketPath)) {}
  RunningCompositor(const RunningCompositor&) = delete;
  RunningCompositor& operator=(const RunningCompositor&) = delete;

  // The Wayland socket's full path: root reaches it although the folder may be the test user's.
  const std::string& socketPath() const { return socketPath_; }
  const std::string& runtimeDirectory() const { return directory_->path(); }
  // The process group every process of the compositor runs in.
  pid_t processGroup() const { return group_->pid(); }

 private:
  std::unique_ptr<RuntimeDirectory> directory_;  // first: outlives the processes using it
  std::unique_ptr<ProcessGroup> group_;
  std::string socketPath_;
};

// The environment of a session kept in `directory` alone: PATH, HOME and XDG_RUNTIME_DIR the
// folder itself, the XDG data, config, state and cache homes folders made inside it, so that
// nothing of the machine's user is read or written.
std::vector<std::string> freshSessionEnvironment(const RuntimeDirectory& directory);

// Waits until `ready` returns a value or `group`'s leader ends or the deadline passes.
std::optional<std::string> waitFor(ProcessGroup& group, std::chrono::milliseconds deadline,
                                   const std::function<std::optional<std::string>()>& ready);

// The processes of `group` whose command name (/proc/<pid>/comm) is `command`: one piece of a
// compositor's stack to end on its own, as a crash would.
std::vector<pid_t> processesNamed(pid_t group, const std::string& command);

// The first Wayland socket ("wayland-N", not its lock file) in `directory`.
std::optional<std::string> findWaylandSocket(const std::string& directory);

// The end of the file at `path`, for a failure message.
std::string tailOf(const std::string& path, std::size_t bytes = 2000);

}  // namespace talvenor::testing
