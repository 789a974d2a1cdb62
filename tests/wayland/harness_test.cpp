// The compositor harnesses themselves: what later capture tests rely on, beyond the outputs.

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "mutter_server.h"
#include "sway_server.h"

namespace talvenor::testing {
namespace {

std::string runShell(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, n);
    ::pclose(pipe);
  }
  return out;
}

bool groupGone(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

TEST(WaylandHarness, MutterWithPortalsOffersScreenCastOnItsPrivateBus) {
  if (!MutterServer::installed() || !MutterServer::portalsInstalled()) {
    GTEST_SKIP() << "mutter, its PipeWire stack or the GNOME portal is not installed";
  }
  std::string failure;
  auto mutter = MutterServer::start({.monitors = {"1280x720"}, .portals = true}, &failure);
  ASSERT_TRUE(mutter) << failure;
  const std::string reply = runShell(
      "dbus-send --bus='" + mutter->busAddress() +
      "' --print-reply --dest=org.freedesktop.portal.Desktop /org/freedesktop/portal/desktop "
      "org.freedesktop.DBus.Properties.Get string:org.freedesktop.portal.ScreenCast "
      "string:AvailableSourceTypes 2>&1");
  // A bit mask with monitor (1) among the source types.
  unsigned types = 0;
  const auto at = reply.find("uint32 ");
  ASSERT_NE(at, std::string::npos) << reply;
  types = static_cast<unsigned>(std::stoul(reply.substr(at + 7)));
  EXPECT_TRUE(types & 1u) << reply;
}

TEST(WaylandHarness, TeardownLeavesNoProcessBehind) {
  struct Case {
    std::string description;
    bool installed;
    std::function<pid_t(std::string*)> startAndStop;  // the group, or 0 on failure
  };
  const std::vector<Case> cases = {
      {"sway", SwayServer::installed(),
       [](std::string* failure) -> pid_t {
         auto sway = SwayServer::start({}, failure);
         return sway ? sway->processGroup() : 0;
       }},
      {"mutter with the portals", MutterServer::installed() && MutterServer::portalsInstalled(),
       [](std::string* failure) -> pid_t {
         auto mutter = MutterServer::start({.portals = true}, failure);
         return mutter ? mutter->processGroup() : 0;
       }},
  };
  std::size_t ran = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    if (!c.installed) continue;
    ++ran;
    std::string failure;
    const pid_t group = c.startAndStop(&failure);
    ASSERT_NE(group, 0) << failure;
    EXPECT_TRUE(groupGone(group)) << "processes of group " << group << " still run";
  }
  if (ran == 0) GTEST_SKIP() << "neither sway nor mutter is installed";
}

}  // namespace
}  // namespace talvenor::testing
