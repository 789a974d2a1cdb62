#pragma once

// The tool under test and what it captures. Each test program links one backend: the synthetic
// service, or the real binary on an Xvfb server of its own.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::hardening {

class Backend {
 public:
  // Null, with the reason as a test failure, when the backend cannot be brought up.
  static std::unique_ptr<Backend> start();
  virtual ~Backend() = default;

  virtual std::string tool() const = 0;
  virtual std::vector<std::string> arguments(int fps, int width, int height) const = 0;
  // NAME=value pairs added to the tool's environment.
  virtual std::vector<std::string> environment() const = 0;
  // True when `frame` (width x height, packed) is a whole picture of what the backend shows,
  // so a frame cut short or a stream out of step fails it.
  virtual bool isWholeFrame(std::string_view frame, int width, int height) const = 0;
};

}  // namespace talvenor::hardening
