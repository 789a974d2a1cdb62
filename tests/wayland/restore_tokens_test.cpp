// The portal's grants kept between runs: where they go, who may read them, what is never sent
// back to the portal, and one start at a time with each.

#include "backends/wayland/portal/restore_tokens.h"

#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>

namespace talvenor::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::portal::isPortalToken;
using platform::portal::RestoreTokens;
using platform::portal::TokenLock;

// Tokens as xdg-desktop-portal 1.16 hands them out (these two came from its Start).
constexpr char token[] = "a2b6b486-0875-46ed-a30e-362fb0762d65";
constexpr char otherToken[] = "7018a2d7-9bf0-43fc-bf7f-da59bc857751";

// Each test works in its own fresh directory, root_, which SetUp makes and TearDown removes with
// all that the test put there. The paths handed out by folder and fileFor lie below it, so no test
// touches the real state folder of the user.
class RestoreTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this has to be a writable array and not a pointer to a
    // literal.
    char pattern[] = "/tmp/talvenor-tokens-XXXXXX";
    // When this fails the test body is skipped, but TearDown still runs, with root_ empty.
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  // Two levels below root_, and SetUp makes neither, so a test can see whether store makes them.
  std::string folder() const { return root_ + "/state/talvenor-screen-capture"; }
  std::string fileFor(std::uint32_t displayID) const {
    return folder() + "/screencast-" + std::to_string(displayID) + ".token";
  }
  // Puts a file in place without going through store, for contents that store would refuse. It
  // makes missing parent folders, replaces what the file held before, and leaves the permissions
  // to the process's umask.
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string root_;
};

TEST_F(RestoreTokensTest, KeptPerDisplayForTheUserAlone) {
  const RestoreTokens tokens(folder());
  // Nothing has been stored yet, so not even the folder exists: that reads as no token rather than
  // as an error.
  EXPECT_EQ(tokens.load(7), std::nullopt);
  ASSERT_TRUE(tokens.store(7, token).ok());
  ASSERT_TRUE(tokens.store(9, otherToken).ok());
  EXPECT_EQ(tokens.load(7), token);
  EXPECT_EQ(tokens.load(9), otherToken);

  struct stat file {};
  ASSERT_EQ(::stat(fileFor(7).c_str(), &file), 0);
  // The mask drops the file type bits that st_mode also carries, leaving the permissions alone to
  // compare.
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folderStatus {};
  ASSERT_EQ(::stat(folder().c_str(), &folderStatus), 0);
  EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);

  // A new grant replaces the old one; a forgotten one is gone.
  ASSERT_TRUE(tokens.store(7, otherToken).ok());
  EXPECT_EQ(tokens.load(7), otherToken);
  tokens.forget(7);
  EXPECT_EQ(tokens.load(7), std::nullopt);
  // Forgetting display 7 must leave display 9's token in place.
  EXPECT_EQ(tokens.load(9), otherToken);
  EXPECT_FALSE(fs::exists(fileFor(7) + ".new"));
}

// What the portal hands out and takes back: the text form of a UUID, as GLib writes it.
TEST(PortalTokenForm, OnlyTheUuidTextThePortalHandsOut) {
  // The first 20 characters, "a2b6b486-0875-46ed-a", so the text breaks off just inside the fourth
  // group.
  const std::string cut = std::string(token).substr(0, 20);
  // Some of the wrong rows keep the full 36 characters, so a check of the length alone would let
  // them through: the dash moved by one place, the g among the digits, and the last row, which
  // drops a character in front and gains a line feed behind.
  const struct {
    const char* description;
    std::string text;
    bool portals;
  } cases[] = {
      {"one the portal gave", token, true},
      {"another", otherToken, true},
      {"all digits", "01234567-8901-2345-6789-012345678901", true},
      {"printable but no UUID", "not-a-token", false},
      {"cut short", cut, false},
      {"one character short", std::string(token).substr(1), false},
      {"one character more", std::string(token) + "0", false},
      {"empty", "", false},
      {"upper case, which the portal never writes", "A2B6B486-0875-46ED-A30E-362FB0762D65", false},
      {"a dash out of place", "a2b6b4860-875-46ed-a30e-362fb0762d65", false},
      {"a letter past f", "a2b6b486-0875-46ed-a30e-362fb0762g65", false},
      {"no dashes, same length", "a2b6b486008750046ed0a30e0362fb0762d65", false},
      {"in braces", "{a2b6b486-0875-46ed-a30e-362fb0762d6}", false},
      {"a trailing line feed", std::string(token).substr(1) + "\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(isPortalToken(c.text), c.portals);
  }
}

// load takes a token with at most one line feed behind it and returns it without that line feed.
// With anything else in the file the answer is nullopt, the same as for no file at all.
TEST_F(RestoreTokensTest, WhatIsNotAPortalTokenOfTheUsersCountsAsNone) {
  const RestoreTokens tokens(folder());
  const struct {
    const char* description;
    std::string text;
    std::optional<std::string> loaded;
  } cases[] = {
      {"a token and a line feed", std::string(token) + "\n", token},
      {"a token alone", token, token},
      {"an empty file", "", std::nullopt},
      {"a second line", std::string(token) + "\nmore\n", std::nullopt},
      {"a control character", "abc\033def", std::nullopt},
      {"a space", "abc def", std::nullopt},
      {"a non-ASCII byte", "abc\xc3\xa9", std::nullopt},
      {"too long", std::string(300, 'a'), std::nullopt},
      {"printable but no token", "not-a-token\n", std::nullopt},
      {"a token cut short", std::string(token).substr(0, 20) + "\n", std::nullopt},
      {"two line feeds", std::string(token) + "\n\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    // Each row overwrites the file of display 1, so no row depends on what an earlier one left.
    write(fileFor(1), c.text);
    EXPECT_EQ(tokens.load(1), c.loaded);
  }
  // Storing one that could not be read back is refused.
  for (const char* text : {"two words", "not-a-token"}) {
    SCOPED_TRACE(text);
    // Display 2 has had no file so far, so the load that follows also shows that the refused text
    // was not left behind in readable form.
    EXPECT_FALSE(tokens.store(2, text).ok());
    EXPECT_EQ(tokens.load(2), std::nullopt);
  }
}

TEST_F(RestoreTokensTest, NeverReadThroughALinkOrFromAnotherUsersFile) {
  const RestoreTokens tokens(folder());
  // The link's target holds a valid token, so a nullopt can only come from the link itself and not
  // from the contents.
  write(root_ + "/elsewhere", token);
  fs::create_directories(folder());
  fs::create_symlink(root_ + "/elsewhere", fileFor(3));
  EXPECT_EQ(tokens.load(3), std::nullopt);

  // The link check above has already run by now; only the part about the owner is left out for
  // other users.
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write(fileFor(4), token);
  ASSERT_EQ(::chown(fileFor(4).c_str(), 65534, 65534), 0);
  // Root can read the file whatever its mode, and its text is a valid token, so the refusal has to
  // come from a look at the owner.
  EXPECT_EQ(tokens.load(4), std::nullopt);
}

TEST_F(RestoreTokensTest, TheFolderFollowsTheBaseDirectoryRules) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
  // Copied into strings at once, because the setenv and unsetenv calls below may invalidate the
  // pointers that getenv returned. nullopt keeps "not set" apart from "set but empty".
  const std::optional<std::string> state = savedState ? std::optional(savedState) : std::nullopt;
  const std::optional<std::string> home = savedHome ? std::optional(savedHome) : std::nullopt;
  const struct {
    const char* description;
    std::optional<std::string> stateHome;
    std::optional<std::string> home;
    std::optional<std::string> folder;
  } cases[] = {
      {"XDG_STATE_HOME", "/s", "/h", "/s/talvenor-screen-capture"},
      {"no XDG_STATE_HOME", std::nullopt, "/h", "/h/.local/state/talvenor-screen-capture"},
      {"a relative XDG_STATE_HOME is ignored", "rel", "/h",
       "/h/.local/state/talvenor-screen-capture"},
      {"neither", std::nullopt, std::nullopt, std::nullopt},
      {"a relative HOME", std::nullopt, "rel", std::nullopt},
  };
  // The loop uses EXPECT and not ASSERT: an ASSERT would return from the test at the first bad row
  // and skip the restoring below, leaving later tests in this process with a changed environment.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    if (c.stateHome)
      ::setenv("XDG_STATE_HOME", c.stateHome->c_str(), 1);
    else
      ::unsetenv("XDG_STATE_HOME");
    if (c.home)
      ::setenv("HOME", c.home->c_str(), 1);
    else
      ::unsetenv("HOME");
    EXPECT_EQ(RestoreTokens::fromEnvironment().folder(), c.folder);
  }
  if (state)
    ::setenv("XDG_STATE_HOME", state->c_str(), 1);
  else
    ::unsetenv("XDG_STATE_HOME");
  if (home)
    ::setenv("HOME", home->c_str(), 1);
  else
    ::unsetenv("HOME");
}

TEST_F(RestoreTokensTest, TheUsersStateFolderIsMadeWhereMissing) {
  const RestoreTokens tokens(folder());
  // Makes sure that the folder checked below was made by store and not by the fixture.
  ASSERT_FALSE(fs::exists(root_ + "/state"));
  ASSERT_TRUE(tokens.store(5, token).ok());
  struct stat status {};
  ASSERT_EQ(::stat((root_ + "/state").c_str(), &status), 0);
  // The parent that store had to make on the way is as private as the token folder itself.
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Nowhere to keep grants: nothing is kept, and that is no error.
  EXPECT_TRUE(RestoreTokens(std::nullopt).store(5, token).ok());
  EXPECT_EQ(RestoreTokens(std::nullopt).load(5), std::nullopt);
}

// One start at a time takes a display's grant: the next waits until the first is done, at most
// its limit, and a stop request ends the wait at once.
TEST_F(RestoreTokensTest, OneStartAtATimeHoldsADisplaysGrant) {
  const RestoreTokens tokens(folder());
  const std::atomic<bool> noStop{false};
  auto first = tokens.lock(1, noStop, -1, 1s);
  ASSERT_TRUE(first.ok()) << first.error().localizedDescription;
  EXPECT_TRUE(first->held());
  struct stat status {};
  // The lock is a file of its own next to the token's, so it can exist for a display that has no
  // token yet.
  ASSERT_EQ(::stat((folder() + "/screencast-1.lock").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);

  // Another display's grant is free meanwhile.
  auto other = tokens.lock(2, noStop, -1, 1s);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(other->held());

  // Held: the wait ends at the limit, saying how long it waited.
  auto late = tokens.lock(1, noStop, -1, 50ms);
  // The limit was 50 ms, yet the message has to contain "1 s": a wait shorter than a second must
  // not be reported as none.
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().localizedDescription.find("1 s"), std::string::npos)
      << late.error().localizedDescription;

  // Released while another start waits: that one has it.
  auto waiting = std::async(std::launch::async, [&] { return tokens.lock(1, noStop, -1, 60s); });
  // Still not ready after 100 ms, so the second start is really waiting and did not get the lock
  // beside the first.
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  *first = TokenLock();
  // Assigning an empty TokenLock over the first one gave up its hold. The waiter's own limit of 60
  // s is longer than these 30 s, so becoming ready in time means that it was let in and did not
  // just run out.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  auto second = waiting.get();
  ASSERT_TRUE(second.ok());
  EXPECT_TRUE(second->held());
}

TEST_F(RestoreTokensTest, AStopRequestEndsTheWaitForAGrant) {
  const RestoreTokens tokens(folder());
  const std::atomic<bool> noStop{false};
  auto held = tokens.lock(1, noStop, -1, 1s);
  ASSERT_TRUE(held.ok());
  const int wake = ::eventfd(0, EFD_CLOEXEC);
  ASSERT_GE(wake, 0);
  std::atomic<bool> stop{false};
  // The limit of 600 s is far beyond the 30 s allowed below, so only the stop request can end this
  // wait in time.
  auto waiting = std::async(std::launch::async, [&] { return tokens.lock(1, stop, wake, 600s); });
  ASSERT_EQ(waiting.wait_for(100ms), std::future_status::timeout);
  // The flag is set before the descriptor is written, so a waiter woken by the descriptor already
  // finds it set.
  stop.store(true);
  // An eventfd takes its count as an 8-byte integer; a shorter write fails.
  const std::uint64_t one = 1;
  ASSERT_EQ(::write(wake, &one, sizeof one), static_cast<ssize_t>(sizeof one));
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready);
  // A stopped wait comes back as an error, not as a success with an empty lock.
  EXPECT_FALSE(waiting.get().ok());
  ::close(wake);
}

TEST_F(RestoreTokensTest, NowhereToKeepGrantsNeedsNoLock) {
  const std::atomic<bool> noStop{false};
  auto lock = RestoreTokens(std::nullopt).lock(1, noStop, -1, 1s);
  ASSERT_TRUE(lock.ok());
  // The call succeeds although nothing is locked, so ok() alone does not tell a caller that it
  // holds a lock; held() does.
  EXPECT_FALSE(lock->held());
}

}  // namespace
}  // namespace talvenor::testing
