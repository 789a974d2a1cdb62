#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace talvenor::testing {

// Points standard output at a pipe for the life of the object and collects what arrives, so
// in-process tests can see what the writer sends the parent. Destroy whatever writes to
// standard output before this.
class StdoutPipe {
 public:
  StdoutPipe();
  ~StdoutPipe();
  StdoutPipe(const StdoutPipe&) = delete;
  StdoutPipe& operator=(const StdoutPipe&) = delete;

  // Waits until at least `count` bytes have arrived; false when the deadline passes first.
  bool waitForBytes(std::size_t count, std::chrono::milliseconds timeout);
  std::string bytes();

 private:
  int saved_ = -1;
  int read_ = -1;
  std::mutex mutex_;
  std::condition_variable grew_;
  std::string bytes_;
  std::thread reader_;
};

}  // namespace talvenor::testing
