/*
 * Starts a program as the leader of its own process group, waits until it is ready and takes the
 * whole group down again. spawn() takes a user, an environment and a log path, which the helpers
 * here can supply; waitFor() then polls a condition such as findWaylandSocket() while the leader
 * lives. stop() signals the group instead of one process and relies on spawn() having made this
 * process the subreaper, so that orphaned members can be reaped here.
 */
#include "compositor_process.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace talvenor::testing {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* testUserName = "talvenor-test";
constexpr auto pollInterval = std::chrono::milliseconds(10);

std::optional<RunAs> lookUpUser(const char* name) {
  const passwd* entry = ::getpwnam(name);
  if (!entry) return std::nullopt;
  return RunAs{entry->pw_uid, entry->pw_gid};
}

// Runs `argv` to its end; its exit status, or -1.
int runQuietly(std::vector<std::string> argv) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, STDOUT_FILENO);
    ::dup2(null, STDERR_FILENO);
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (std::string& argument : argv) args.push_back(argument.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child that could not exec reports 127 through _exit; one killed by a signal gives -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Polls, since waitpid has no timeout of its own. An error other than EINTR, such as ECHILD, also
// gives true: there is nothing left to wait for. A zero timeout still gets one look.
bool reapWithin(pid_t pid, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid || (done < 0 && errno != EINTR)) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval);
  }
}

// The group's members left behind become this process's children (it is their subreaper), so
// they are reaped here rather than lingering as zombies that still count as members.
bool groupEmptyWithin(pid_t group, Clock::duration timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    int status = 0;
    while (::waitpid(-group, &status, WNOHANG) > 0) {
    }
    // Signal 0 delivers nothing and only asks whether the group can be signalled; a failure counts
    // as an empty group.
    if (::kill(-group, 0) != 0) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(pollInterval);
  }
}

}  // namespace

// Linux keeps at most 15 characters of the name in comm, so a longer `command` finds nothing. A
// process may end during the scan: its comm is then unreadable or getpgid gives -1, and it is left
// out.
std::vector<pid_t> processesNamed(pid_t group, const std::string& command) {
  std::vector<pid_t> found;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    std::string comm;
    if (!std::getline(std::ifstream(entry.path() / "comm"), comm) || comm != command) continue;
    if (::getpgid(pid) == group) found.push_back(pid);
  }
  return found;
}

std::optional<std::string> findProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path ? path : "/usr/local/bin:/usr/bin:/bin");
  for (std::string folder; std::getline(folders, folder, ':');) {
    const std::string candidate = folder + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::optional<RunAs> unprivilegedTestUser(std::string* failure) {
  // Without root the caller's own ids are returned; spawn() then sees the same uid and skips the
  // switch.
  if (::geteuid() != 0) return RunAs{::geteuid(), ::getegid()};
  if (auto user = lookUpUser(testUserName)) return user;
  // Another test binary may be making it at the same moment: look again whatever useradd says.
  runQuietly({"useradd", "--system", "--no-create-home", "--home-dir", "/nonexistent", "--shell",
              "/usr/sbin/nologin", testUserName});
  if (auto user = lookUpUser(testUserName)) return user;
  *failure = std::string("cannot make the user ") + testUserName + " with useradd";
  return std::nullopt;
}

std::unique_ptr<RuntimeDirectory> RuntimeDirectory::make(const std::optional<RunAs>& owner,
                                                         std::string* failure) {
  std::string path = "/tmp/talvenor-wayland-XXXXXX";
  if (!::mkdtemp(path.data())) {
    *failure = "mkdtemp failed";
    return nullptr;
  }
  // Owned before the chown, so that a failure there removes the folder through the destructor.
  auto directory = std::make_unique<RuntimeDirectory>(path);
  // mkdtemp makes the folder with mode 0700, so another user could not enter it without this.
  if (owner && ::chown(path.c_str(), owner->uid, owner->gid) != 0) {
    *failure = "cannot give " + path + " to the test user";
    return nullptr;
  }
  return directory;
}

RuntimeDirectory::~RuntimeDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

// Execs `program` without a PATH search and with exactly `environment`, nothing inherited. A
// returned object means that fork succeeded, not that exec did: a failed user switch ends the
// child with 126 and a failed exec with 127, which running() sees as an exit.
std::unique_ptr<ProcessGroup> ProcessGroup::spawn(const std::string& program,
                                                  const std::vector<std::string>& arguments,
                                                  const std::vector<std::string>& environment,
                                                  const std::optional<RunAs>& runAs,
                                                  const std::string& logPath,
                                                  std::string* failure) {
  // Everything the child needs is ready before fork: after it, only async-signal-safe calls.
  std::vector<std::string> argvStrings{program};
  argvStrings.insert(argvStrings.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envStrings = environment;
  std::vector<char*> argv;
  argv.reserve(argvStrings.size() + 1);
  for (std::string& argument : argvStrings) argv.push_back(argument.data());
  argv.push_back(nullptr);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  for (std::string& variable : envStrings) envp.push_back(variable.data());
  envp.push_back(nullptr);
  const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (log < 0) {
    *failure = "cannot open " + logPath;
    return nullptr;
  }
  if (runAs && ::fchown(log, runAs->uid, runAs->gid) != 0) {
    ::close(log);
    *failure = "cannot give " + logPath + " to the test user";
    return nullptr;
  }

  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const pid_t pid = ::fork();
  if (pid < 0) {
    ::close(log);
    *failure = "fork failed";
    return nullptr;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    const int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    // Nothing of the test process (its own compositor connections) leaks into the group.
    ::close_range(3, ~0u, 0);
    if (runAs && ::geteuid() != runAs->uid) {
      const gid_t group = runAs->gid;
      // Groups first, then gid, then uid: once setuid has given up root, the other two calls would
      // no longer be permitted.
      if (::setgroups(1, &group) != 0 || ::setgid(runAs->gid) != 0 || ::setuid(runAs->uid) != 0) {
        ::_exit(126);
      }
    }
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(log);
  // Also here, so a kill of the group right away cannot miss a child not yet in it.
  ::setpgid(pid, pid);
  return std::make_unique<ProcessGroup>(pid);
}

// Reaps the leader once it has ended and remembers that in reaped_, because a child can be waited
// for only once. It tells of the leader alone: other members may still run after this returns
// false.
bool ProcessGroup::running() {
  if (reaped_) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) == pid_) reaped_ = true;
  return !reaped_;
}

// Takes about 16 seconds at worst: 5 for the leader after SIGTERM, 5 more after SIGKILL, then 3
// and 3 for the rest of the group.
void ProcessGroup::stop() {
  ::kill(-pid_, SIGTERM);
  if (!reaped_) {
    if (!reapWithin(pid_, std::chrono::seconds(5))) {
      ::kill(-pid_, SIGKILL);
      reapWithin(pid_, std::chrono::seconds(5));
    }
    reaped_ = true;
  }
  // Members the leader did not wait for: they are gone once nothing in the group answers.
  if (!groupEmptyWithin(pid_, std::chrono::seconds(3))) {
    ::kill(-pid_, SIGKILL);
    groupEmptyWithin(pid_, std::chrono::seconds(3));
  }
}

// XDG_RUNTIME_DIR is the folder itself, where a Wayland compositor puts its socket and
// findWaylandSocket() can look for it. Subfolders that already exist are no error.
std::vector<std::string> freshSessionEnvironment(const RuntimeDirectory& directory) {
  const std::string& folder = directory.path();
  for (const char* sub : {"/data", "/config", "/state", "/cache"}) {
    std::filesystem::create_directory(folder + sub);
  }
  return {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + folder,
      "XDG_RUNTIME_DIR=" + folder,
      "XDG_DATA_HOME=" + folder + "/data",
      "XDG_CONFIG_HOME=" + folder + "/config",
      "XDG_STATE_HOME=" + folder + "/state",
      "XDG_CACHE_HOME=" + folder + "/cache",
  };
}

std::optional<std::string> waitFor(ProcessGroup& group, std::chrono::milliseconds deadline,
                                   const std::function<std::optional<std::string>()>& ready) {
  const auto end = Clock::now() + deadline;
  for (;;) {
    // Asked before the process and the clock are checked, so there is at least one try, and a
    // ready value wins over a leader that has just exited.
    if (auto value = ready()) return value;
    if (!group.running() || Clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(pollInterval);
  }
}

std::optional<std::string> findWaylandSocket(const std::string& directory) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(directory, error)) {
    const std::string name = entry.path().filename().string();
    // The socket check passes over the lock file beside it: wayland-0 matches, the regular file
    // wayland-0.lock does not.
    if (name.rfind("wayland-", 0) == 0 && entry.is_socket(error)) return entry.path().string();
  }
  return std::nullopt;
}

// With 10 bytes in the file and `bytes` 4, the text starts at offset 6. A shorter file comes back
// whole, a missing one as an empty string.
std::string tailOf(const std::string& path, std::size_t bytes) {
  std::ifstream file(path);
  std::stringstream contents;
  contents << file.rdbuf();
  const std::string text = contents.str();
  return text.size() > bytes ? text.substr(text.size() - bytes) : text;
}

}  // namespace talvenor::testing
