/*
 * Puts a pipe in place of descriptor 1 and drains it on a thread into a mutex-guarded string,
 * which the waiting and reading calls share. Destruction restores the descriptor before joining
 * the thread.
 */
#include "support/stdout_pipe.h"

#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace talvenor::testing {

StdoutPipe::StdoutPipe() {
  // Sends text buffered earlier to the old output, not into the pipe.
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) throw std::runtime_error("pipe");
  saved_ = dup(STDOUT_FILENO);
  dup2(fds[1], STDOUT_FILENO);
  // Were this copy left open, read would never return 0 and the destructor's join would hang.
  close(fds[1]);
  read_ = fds[0];
  reader_ = std::thread([this] {
    char buffer[65536];
    for (;;) {
      const ssize_t n = read(read_, buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard lock(mutex_);
      bytes_.append(buffer, static_cast<std::size_t>(n));
      grew_.notify_all();
    }
  });
}

StdoutPipe::~StdoutPipe() {
  std::fflush(stdout);
  dup2(saved_, STDOUT_FILENO);  // closes the pipe's last write end, so the reader sees the end
  close(saved_);
  reader_.join();
  close(read_);
}

bool StdoutPipe::waitForBytes(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  return grew_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
}

std::string StdoutPipe::bytes() {
  std::lock_guard lock(mutex_);
  return bytes_;
}

}  // namespace talvenor::testing
