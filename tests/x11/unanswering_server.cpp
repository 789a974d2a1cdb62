#include "unanswering_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

namespace talvenor::testing {
namespace {

// The state letter of a process in /proc/<pid>/stat, e.g. 'T' when stopped.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t end = line.rfind(')');  // the command may hold spaces and parentheses
  return end == std::string::npos || end + 2 >= line.size() ? '?' : line[end + 2];
}

}  // namespace

std::unique_ptr<SilentListener> SilentListener::open(std::string* failure) {
  // Far above the numbers Xvfb -displayfd picks, and apart from unusedDisplayName's.
  for (int number = 230; number < 330; ++number) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) break;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(6000 + number));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
        ::listen(fd, 64) == 0) {
      return std::make_unique<SilentListener>(fd, number);
    }
    ::close(fd);
  }
  *failure = "no free X port on 127.0.0.1 for a silent listener";
  return nullptr;
}

SilentListener::SilentListener(int fd, int number) : fd_(fd), number_(number) {}

SilentListener::~SilentListener() { ::close(fd_); }

StoppedServer::StoppedServer(const XvfbServer& server) {
  const pid_t pid = server.pid();
  if (pid <= 0 || ::kill(pid, SIGSTOP) != 0) return;
  pid_ = pid;
  // The stop takes effect a moment later; wait for it, with a deadline.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (processState(pid) != 'T') {
    if (std::chrono::steady_clock::now() > deadline) {
      resume();
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

StoppedServer::~StoppedServer() { resume(); }

void StoppedServer::resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
  pid_ = -1;
}

}  // namespace talvenor::testing
