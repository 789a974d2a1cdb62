#pragma once

// X servers that take a connection and never answer, for the start's time limit.

#include <sys/types.h>

#include <memory>
#include <string>

#include "xvfb_server.h"

namespace talvenor::testing {

// A socket listening on 127.0.0.1 at an X display's TCP port (6000 + N). The kernel completes
// each connection on its backlog; nothing ever reads or answers. Loopback only.
class SilentListener {
 public:
  // Null, with the reason in `failure`, when no port in its range is free.
  static std::unique_ptr<SilentListener> open(std::string* failure);
  SilentListener(int fd, int number);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  // "127.0.0.1:N", the name a client gives to reach it.
  std::string displayName() const { return "127.0.0.1:" + std::to_string(number_); }

 private:
  int fd_;
  int number_;
};

// Holds an Xvfb stopped (SIGSTOP) for its lifetime, as a debugger or a frozen cgroup would; it
// continues the server when it goes, so the server can then be ended. Declare it after the
// server.
class StoppedServer {
 public:
  explicit StoppedServer(const XvfbServer& server);
  ~StoppedServer();
  StoppedServer(const StoppedServer&) = delete;
  StoppedServer& operator=(const StoppedServer&) = delete;

  // False when the server's process could not be found or did not stop.
  bool stopped() const { return pid_ > 0; }
  // Continues the server now.
  void resume();

 private:
  pid_t pid_ = -1;
};

}  // namespace talvenor::testing
