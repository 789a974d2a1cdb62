#include "base/result.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace talvenor::platform {

using base::Error;
using base::okStatus;
using base::Result;
using base::Status;
namespace {

// Descriptions reach the user as they are: bytes that are not ASCII, and none at all.
constexpr char kUnicodeDescription[] = "Permission dénied — ask again\n";

Result<std::string> passedOn(Status status) {
  if (!status.ok()) return std::move(status).error();
  return std::string("went on");
}

TEST(Result, HoldsTheValueOrTheErrorItWasMadeWith) {
  struct Case {
    const char* description;
    std::function<Result<std::string>()> make;
    bool ok;
    std::string text;  // the value, or the error's description
  };
  const Case cases[] = {
      {"a value", [] { return Result<std::string>("listed"); }, true, "listed"},
      {"an empty value", [] { return Result<std::string>(std::string()); }, true, ""},
      {"an error", [] { return Result<std::string>(Error{kUnicodeDescription}); }, false,
       kUnicodeDescription},
      {"an error without a description", [] { return Result<std::string>(Error{}); }, false, ""},
      {"a value after a move",
       [] {
         Result<std::string> first("moved");
         Result<std::string> second = std::move(first);
         return second;
       },
       true, "moved"},
      {"an error after a move",
       [] {
         Result<std::string> first(Error{"moved"});
         Result<std::string> second = std::move(first);
         return second;
       },
       false, "moved"},
      {"an error assigned over a value",
       [] {
         Result<std::string> target("old");
         target = Result<std::string>(Error{"new"});
         return target;
       },
       false, "new"},
      {"a value assigned over an error",
       [] {
         Result<std::string> target(Error{"old"});
         target = Result<std::string>("new");
         return target;
       },
       true, "new"},
      {"a status's error passed on", [] { return passedOn(Error{kUnicodeDescription}); }, false,
       kUnicodeDescription},
      {"a successful status passed on", [] { return passedOn(okStatus()); }, true, "went on"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Result<std::string> result = c.make();
    ASSERT_EQ(result.ok(), c.ok);
    EXPECT_EQ(c.ok ? result.value() : result.error().localizedDescription, c.text);
    if (c.ok) {
      EXPECT_EQ(result->size(), c.text.size());
    }
  }
}

struct Base {
  virtual ~Base() = default;
  virtual int id() const { return 1; }
};
struct Derived final : Base {
  int id() const override { return 2; }
};

TEST(Result, MovesAMoveOnlyValueInAndOut) {
  auto owned = std::make_unique<Derived>();
  const Derived* address = owned.get();
  Result<std::unique_ptr<Base>> made = std::move(owned);  // converted on the way in
  ASSERT_TRUE(made.ok());
  EXPECT_EQ((*made)->id(), 2);

  Result<std::unique_ptr<Base>> moved = std::move(made);
  ASSERT_TRUE(moved.ok());
  std::unique_ptr<Base> taken = std::move(moved).value();
  EXPECT_EQ(taken.get(), address);

  Result<std::unique_ptr<Base>> failed = Error{"no memory"};
  ASSERT_FALSE(failed.ok());
  const Error error = std::move(failed).error();
  EXPECT_EQ(error.localizedDescription, "no memory");
}

TEST(Status, IsSuccessOrTheErrorItWasMadeWith) {
  struct Case {
    const char* description;
    std::function<Status()> make;
    bool ok;
    std::string text;  // the error's description
  };
  const Case cases[] = {
      {"made empty", [] { return Status(); }, true, ""},
      {"okStatus", [] { return okStatus(); }, true, ""},
      {"an error", [] { return Status(Error{kUnicodeDescription}); }, false, kUnicodeDescription},
      {"an error without a description", [] { return Status(Error{}); }, false, ""},
      {"an error after a move",
       [] {
         Status first = Error{"moved"};
         Status second = std::move(first);
         return second;
       },
       false, "moved"},
      {"success assigned over an error",
       [] {
         Status target = Error{"old"};
         target = okStatus();
         return target;
       },
       true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    Status status = c.make();
    ASSERT_EQ(status.ok(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(std::move(status).error().localizedDescription, c.text);
    }
  }
}

// The preset's builds define NDEBUG, so these show the checks stay live where assert is gone.
TEST(ResultDeathTest, AskingForWhatItDoesNotHoldStopsTheProcessNamingTheCheck) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* description;
    std::function<void()> misuse;
    const char* check;
  };
  const Case cases[] = {
      {"the value of an error", [] { static_cast<void>(Result<int>(Error{"failed"}).value()); },
       "ok\\(\\)"},
      {"the moved value of an error",
       [] {
         Result<std::unique_ptr<int>> failed = Error{"failed"};
         static_cast<void>(std::move(failed).value());
       },
       "ok\\(\\)"},
      {"dereferencing an error",
       [] {
         const Result<std::string> failed = Error{"failed"};
         static_cast<void>(failed->size());
       },
       "ok\\(\\)"},
      {"the error of a value", [] { static_cast<void>(Result<int>(7).error()); }, "!ok\\(\\)"},
      {"the error of a success", [] { static_cast<void>(okStatus().error()); }, "!ok\\(\\)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_DEATH(c.misuse(), std::string("Check failed at .*result\\.h:[0-9]+: ") + c.check + "\n");
  }
}

}  // namespace
}  // namespace talvenor::platform
