#include "xvfb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

extern char** environ;

namespace talvenor::testing {
namespace {

constexpr auto startTimeout = std::chrono::seconds(10);

// Reads the display number Xvfb writes, one line, from `fd`.
int readDisplayNumber(int fd) {
  const auto deadline = std::chrono::steady_clock::now() + startTimeout;
  std::string line;
  while (line.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return -1;
    pollfd pfd{fd, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    char buffer[32];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    line.append(buffer, static_cast<std::size_t>(n));
  }
  return std::atoi(line.c_str());
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

std::unique_ptr<XvfbServer> XvfbServer::start(const Options& options, std::string* failure) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    *failure = "pipe failed";
    return nullptr;
  }
  // The child gets the write end without close-on-exec, as -displayfd needs.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  constexpr int childFd = 3;
  posix_spawn_file_actions_adddup2(&actions, fds[1], childFd);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);

  // -noreset: by default Xvfb resets when its last client leaves and refuses connections
  // meanwhile, so a test connecting right after a one-off query would fail now and then.
  std::vector<std::string> arguments{"Xvfb", "-displayfd", std::to_string(childFd), "-noreset"};
  for (std::size_t i = 0; i < options.screens.size(); ++i) {
    arguments.insert(arguments.end(), {"-screen", std::to_string(i), options.screens[i]});
  }
  if (options.listenTcp) {
    arguments.insert(arguments.end(), {"-listen", "tcp"});
  } else {
    arguments.insert(arguments.end(), {"-nolisten", "tcp"});
  }
  arguments.insert(arguments.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv;
  argv.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) argv.push_back(argument.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (spawned != 0) {
    ::close(fds[0]);
    *failure = "cannot run Xvfb";
    return nullptr;
  }
  const int number = readDisplayNumber(fds[0]);
  ::close(fds[0]);
  if (number < 0) {
    ::kill(pid, SIGKILL);
    reap(pid);
    *failure = "Xvfb did not report its display number";
    return nullptr;
  }
  return std::make_unique<XvfbServer>(pid, number);
}

XvfbServer::XvfbServer(pid_t pid, int number) : pid_(pid), number_(number) {}

XvfbServer::~XvfbServer() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGTERM);
  reap(pid_);
}

void XvfbServer::kill() {
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  reap(pid_);
  pid_ = -1;
}

std::string unusedDisplayName() {
  // Neither a socket nor a lock file: no server has it, and a new one started meanwhile by
  // -displayfd would pick the lowest free number, far below this range.
  for (int number = 377;; ++number) {
    const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
    const std::string lock = "/tmp/.X" + std::to_string(number) + "-lock";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 && ::stat(lock.c_str(), &info) != 0) {
      return ":" + std::to_string(number);
    }
  }
}

}  // namespace talvenor::testing
