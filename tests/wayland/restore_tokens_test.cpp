// The portal's grants kept between runs: where they go, who may read them, and what is never
// sent back to the portal.

#include "platform/portal/restore_tokens.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace talvenor::testing {
namespace {

namespace fs = std::filesystem;
using platform::portal::RestoreTokens;

constexpr char token[] = "5e6c8b0a-3a1f-4d0e-9a8e-2f1c0b7d6e54";

class RestoreTokensTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/talvenor-tokens-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root_ = pattern;
  }
  void TearDown() override { fs::remove_all(root_); }
  std::string folder() const { return root_ + "/state/talvenor-screen-capture"; }
  std::string fileFor(std::uint32_t displayID) const {
    return folder() + "/screencast-" + std::to_string(displayID) + ".token";
  }
  static void write(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }

  std::string root_;
};

TEST_F(RestoreTokensTest, KeptPerDisplayForTheUserAlone) {
  const RestoreTokens tokens(folder());
  EXPECT_EQ(tokens.load(7), std::nullopt);
  ASSERT_TRUE(tokens.store(7, token).ok());
  ASSERT_TRUE(tokens.store(9, "other").ok());
  EXPECT_EQ(tokens.load(7), token);
  EXPECT_EQ(tokens.load(9), "other");

  struct stat file {};
  ASSERT_EQ(::stat(fileFor(7).c_str(), &file), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  struct stat folderStatus {};
  ASSERT_EQ(::stat(folder().c_str(), &folderStatus), 0);
  EXPECT_EQ(folderStatus.st_mode & 0777, 0700u);

  // A new grant replaces the old one; a forgotten one is gone.
  ASSERT_TRUE(tokens.store(7, "newer").ok());
  EXPECT_EQ(tokens.load(7), "newer");
  tokens.forget(7);
  EXPECT_EQ(tokens.load(7), std::nullopt);
  EXPECT_EQ(tokens.load(9), "other");
  EXPECT_FALSE(fs::exists(fileFor(7) + ".new"));
}

TEST_F(RestoreTokensTest, WhatIsNotAPlausibleTokenOfTheUsersCountsAsNone) {
  const RestoreTokens tokens(folder());
  const struct {
    const char* description;
    std::string text;
    std::optional<std::string> loaded;
  } cases[] = {
      {"a token and a line feed", std::string(token) + "\n", token},
      {"an empty file", "", std::nullopt},
      {"a second line", std::string(token) + "\nmore\n", std::nullopt},
      {"a control character", "abc\033def", std::nullopt},
      {"a space", "abc def", std::nullopt},
      {"a non-ASCII byte", "abc\xc3\xa9", std::nullopt},
      {"too long", std::string(300, 'a'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.description);
    write(fileFor(1), c.text);
    EXPECT_EQ(tokens.load(1), c.loaded);
  }
  // Storing one that could not be read back is refused.
  EXPECT_FALSE(tokens.store(2, "two words").ok());
  EXPECT_EQ(tokens.load(2), std::nullopt);
}

TEST_F(RestoreTokensTest, NeverReadThroughALinkOrFromAnotherUsersFile) {
  const RestoreTokens tokens(folder());
  write(root_ + "/elsewhere", token);
  fs::create_directories(folder());
  fs::create_symlink(root_ + "/elsewhere", fileFor(3));
  EXPECT_EQ(tokens.load(3), std::nullopt);

  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs root";
  write(fileFor(4), token);
  ASSERT_EQ(::chown(fileFor(4).c_str(), 65534, 65534), 0);
  EXPECT_EQ(tokens.load(4), std::nullopt);
}

TEST_F(RestoreTokensTest, TheFolderFollowsTheBaseDirectoryRules) {
  const char* savedState = std::getenv("XDG_STATE_HOME");
  const char* savedHome = std::getenv("HOME");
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
  ASSERT_FALSE(fs::exists(root_ + "/state"));
  ASSERT_TRUE(tokens.store(5, token).ok());
  struct stat status {};
  ASSERT_EQ(::stat((root_ + "/state").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Nowhere to keep grants: nothing is kept, and that is no error.
  EXPECT_TRUE(RestoreTokens(std::nullopt).store(5, token).ok());
  EXPECT_EQ(RestoreTokens(std::nullopt).load(5), std::nullopt);
}

}  // namespace
}  // namespace talvenor::testing
