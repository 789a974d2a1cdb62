// The handle owner every backend builds its owners on: each value it owns is freed exactly once,
// by the traits it came with, whichever way ownership moves.

#include "base/scoped_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace talvenor::platform {

using base::ScopedHandle;
using base::UniqueFd;
namespace {

// Records each free in the log of the owner it was given to.
struct LoggingTraits {
  std::vector<int>* log = nullptr;
  static int invalidValue() noexcept { return -1; }
  void free(int value) const noexcept { log->push_back(value); }
};
using Owned = ScopedHandle<int, LoggingTraits>;

TEST(ScopedHandle, FreesEachValueOnceWithTheTraitsItCameWith) {
  std::vector<int> first;
  std::vector<int> second;
  {
    Owned a(1, {&first});
    Owned b(2, {&second});
    a.reset(3);  // frees 1
    a.reset(3);  // owns it already: nothing
    EXPECT_EQ(first, std::vector<int>{1});
    b = std::move(a);  // frees 2 with b's traits; b now frees 3 with a's
    EXPECT_EQ(second, std::vector<int>{2});
    EXPECT_FALSE(a.valid());  // NOLINT(bugprone-use-after-move): the moved-from state is tested
    EXPECT_EQ(b.get(), 3);
    Owned c(std::move(b));
    const int kept = Owned(4, {&first}).release();
    EXPECT_EQ(kept, 4);
    EXPECT_TRUE(c.valid());
  }
  EXPECT_EQ(first, (std::vector<int>{1, 3}));
  EXPECT_EQ(second, std::vector<int>{2});
}

TEST(ScopedHandle, UniqueFdClosesItsDescriptor) {
  int fd = -1;
  {
    const UniqueFd owned(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(owned.valid());
    fd = owned.get();
  }
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_FALSE(UniqueFd().valid());
}

}  // namespace
}  // namespace talvenor::platform
