#pragma once

// A real X server for the tests: Xvfb, started on a display number it picks itself.

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

namespace talvenor::testing {

class XvfbServer {
 public:
  struct Options {
    std::vector<std::string> screens{"1280x720x24"};  // one -screen each
    bool listenTcp = false;
    std::vector<std::string> arguments;  // more, e.g. {"-extension", "DAMAGE"} to go without it
  };

  // Null (with the reason in `failure`) when Xvfb does not come up within a few seconds.
  static std::unique_ptr<XvfbServer> start(const Options& options, std::string* failure);
  static std::unique_ptr<XvfbServer> start(std::string* failure) { return start({}, failure); }
  XvfbServer(pid_t pid, int number);
  ~XvfbServer();
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  int number() const { return number_; }
  // The server's process, e.g. to stop it; -1 once killed.
  pid_t pid() const { return pid_; }
  std::string displayName() const { return ":" + std::to_string(number_); }
  // Kills the server at once, as a crash would, and reaps it.
  void kill();

 private:
  pid_t pid_;
  int number_;
};

// A display number no X server answers on.
std::string unusedDisplayName();

}  // namespace talvenor::testing
