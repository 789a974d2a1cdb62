// The screen-cast portal's permission given and refused without a person, against headless
// mutter with xdg-desktop-portal and its GNOME backend: what the tool's portal tests rely on.

#include "portal_grant.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mutter_server.h"
#include "screencast_probe.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;

// Generous: a restored Start answers in well under 0.1 s, a refusal in about 0.3 s.
constexpr auto portalTimeout = 5s;

bool portalStackInstalled() {
  return MutterServer::installed() && MutterServer::portalsInstalled();
}

// Asks the portal for a monitor with `restoreToken` (when set) and starts the session, with
// `answerDialog` run (when set) while Start waits; Start's Response, or nullopt with the reason.
std::optional<PortalResponse> startSession(
    const MutterServer& mutter, const std::optional<std::string>& restoreToken,
    bool (*answerDialog)(const MutterServer&, std::chrono::milliseconds, std::string*),
    std::string* failure) {
  auto probe = ScreenCastProbe::open(mutter.busAddress(), failure);
  if (!probe) return std::nullopt;
  const auto selected = probe->selectMonitor(restoreToken, portalTimeout, failure);
  if (!selected) return std::nullopt;
  if (selected->code != 0) {
    *failure = "SelectSources answered " + std::to_string(selected->code);
    return std::nullopt;
  }
  if (!probe->sendStart(failure)) return std::nullopt;
  if (answerDialog && !answerDialog(mutter, portalTimeout, failure)) return std::nullopt;
  return probe->awaitStart(portalTimeout, failure);
}

TEST(PortalGrant, EachMonitorsTokenStartsThatMonitorWithoutADialog) {
  if (!portalStackInstalled()) GTEST_SKIP() << "mutter or the GNOME portal is not installed";
  std::string failure;
  auto mutter =
      MutterServer::start({.monitors = {"1280x720", "800x600"}, .portals = true}, &failure);
  ASSERT_TRUE(mutter) << failure;
  struct Case {
    std::string connector;
    std::int32_t x, y, width, height;  // mutter lays its virtual monitors out left to right
  };
  // The second monitor first: a grant that fell back to the first monitor would show.
  const std::vector<Case> cases = {
      {"Meta-1", 1280, 0, 800, 600},
      {"Meta-0", 0, 0, 1280, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.connector);
    const auto token = grantMonitor(*mutter, c.connector, &failure);
    ASSERT_TRUE(token) << failure;
    // Twice: a session asking with persist_mode 2 leaves the grant in place for the next.
    for (const char* use : {"first use", "second use"}) {
      SCOPED_TRACE(use);
      // Nobody answers a dialog here: a Response at all means the portal showed none.
      const auto started = startSession(*mutter, *token, /*answerDialog=*/nullptr, &failure);
      ASSERT_TRUE(started) << failure;
      EXPECT_EQ(started->code, 0u);
      ASSERT_EQ(started->streams.size(), 1u);
      const PortalStream& stream = started->streams.front();
      EXPECT_EQ(stream.x, c.x);
      EXPECT_EQ(stream.y, c.y);
      EXPECT_EQ(stream.width, c.width);
      EXPECT_EQ(stream.height, c.height);
      EXPECT_NE(stream.node, 0u);
      EXPECT_EQ(started->restoreToken, *token);
    }
  }
}

TEST(PortalGrant, AMonitorMutterDoesNotHaveIsNotGranted) {
  if (!MutterServer::installed()) GTEST_SKIP() << "mutter is not installed";
  std::string failure;
  auto mutter = MutterServer::start({.monitors = {"1280x720"}}, &failure);
  ASSERT_TRUE(mutter) << failure;
  EXPECT_FALSE(grantMonitor(*mutter, "Meta-1", &failure));
  EXPECT_NE(failure.find("no monitor Meta-1"), std::string::npos) << failure;
  EXPECT_NE(failure.find("Meta-0"), std::string::npos) << failure;
}

// Shared in the chooser: the first monitor, and a token the portal made, of GLib's UUID form,
// that serves the next session without a dialog.
TEST(PortalGrant, SharingInTheChooserGivesTheFirstMonitorAndAToken) {
  if (!portalStackInstalled()) GTEST_SKIP() << "mutter or the GNOME portal is not installed";
  std::string failure;
  auto mutter =
      MutterServer::start({.monitors = {"1280x720", "800x600"}, .portals = true}, &failure);
  ASSERT_TRUE(mutter) << failure;
  const auto shared = startSession(*mutter, std::nullopt, grantDialog, &failure);
  ASSERT_TRUE(shared) << failure;
  EXPECT_EQ(shared->code, 0u);
  ASSERT_EQ(shared->streams.size(), 1u);
  EXPECT_EQ(shared->streams.front().x, 0);
  EXPECT_EQ(shared->streams.front().width, 1280);
  EXPECT_TRUE(hasPortalTokenForm(shared->restoreToken)) << shared->restoreToken;

  // Nobody answers a dialog here: a Response at all means the portal showed none.
  const auto restored = startSession(*mutter, shared->restoreToken, nullptr, &failure);
  ASSERT_TRUE(restored) << failure;
  EXPECT_EQ(restored->code, 0u);
  ASSERT_EQ(restored->streams.size(), 1u);
  EXPECT_EQ(restored->streams.front().width, 1280);
  EXPECT_EQ(restored->restoreToken, shared->restoreToken);
}

TEST(PortalRefusal, EscapeOnTheChooserEndsStartAsCancelled) {
  if (!portalStackInstalled()) GTEST_SKIP() << "mutter or the GNOME portal is not installed";
  std::string failure;
  auto mutter = MutterServer::start({.monitors = {"1280x720"}, .portals = true}, &failure);
  ASSERT_TRUE(mutter) << failure;
  struct Case {
    std::string description;
    std::optional<std::string> restoreToken;
  };
  const std::vector<Case> cases = {
      {"no token", std::nullopt},
      {"a token the portal never gave", "0b6c2f3e-7d8a-4c1b-9e2f-1a2b3c4d5e6f"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto started = startSession(*mutter, c.restoreToken, refuseDialog, &failure);
    ASSERT_TRUE(started) << failure;
    EXPECT_EQ(started->code, 1u);
    EXPECT_TRUE(started->streams.empty());
    EXPECT_TRUE(started->restoreToken.empty());
  }
  // With nothing waiting on the chooser, there is nothing to refuse.
  EXPECT_FALSE(refuseDialog(*mutter, 300ms, &failure));
  EXPECT_NE(failure.find("no source chooser opened"), std::string::npos) << failure;
}

}  // namespace
}  // namespace talvenor::testing
