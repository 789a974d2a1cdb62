#pragma once

// The tool under test and what it captures, and the table of backends that the shared tests run
// over. Each test program links one table: the synthetic service alone (synthetic_backend.cpp),
// or the real binary on each display server this machine has (display_backends.cpp).

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace talvenor::hardening {

class Backend {
 public:
  virtual ~Backend() = default;

  virtual std::string tool() const = 0;
  virtual std::vector<std::string> arguments(int fps, int width, int height) const = 0;
  // NAME=value pairs added to the tool's environment.
  virtual std::vector<std::string> environment() const = 0;
  // True when `frame` (width x height, packed) is a whole picture of what the backend shows,
  // so a frame cut short or a stream out of step fails it.
  virtual bool isWholeFrame(std::string_view frame, int width, int height) const = 0;
};

// One row of a table of backends.
template <class B>
struct Row {
  std::string name;  // part of the test's name
  // Why the backend cannot run on this machine (its server is not installed); empty when it can.
  std::function<std::string()> missing;
  // The backend brought up; null, with the reason as a test failure, when it does not come up.
  std::function<std::unique_ptr<B>()> start;
};

using BackendRow = Row<Backend>;

// The program's table, from the backend file it links.
const std::vector<BackendRow>& backendRows();

// The indexes of `rows`, for ::testing::ValuesIn, and a test name's part for one of them.
template <class R>
std::vector<std::size_t> indexesOf(const std::vector<R>& rows) {
  std::vector<std::size_t> indexes(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) indexes[i] = i;
  return indexes;
}

}  // namespace talvenor::hardening
