// The displays the X11 service offers, and the listing companion, against real Xvfb servers.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "backends/x11/display_list.h"
#include "backends/x11/x11_capture_service.h"
#include "support/child_process.h"
#include "x11_descriptions.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using platform::x11::DisplayDescription;
using platform::x11::listDisplays;

std::unique_ptr<XvfbServer> startServer(const XvfbServer::Options& options = {}) {
  std::string failure;
  auto server = XvfbServer::start(options, &failure);
  EXPECT_TRUE(server) << failure;
  return server;
}

// The output identifiers xrandr prints for `screen`: a second opinion on the XIDs.
std::vector<std::uint32_t> xrandrIdentifiers(const XvfbServer& server, int screen) {
  const std::string text =
      runToEnd("/bin/sh", {"-c", "xrandr --screen " + std::to_string(screen) + " --verbose"},
               std::chrono::seconds(10), {.environment = {"DISPLAY=" + server.displayName()}})
          .out;
  std::vector<std::uint32_t> identifiers;
  constexpr std::string_view label = "Identifier:";
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    identifiers.push_back(
        static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + label.size(), nullptr, 16)));
  }
  return identifiers;
}

struct ExpectedDisplay {
  int screen;
  std::uint32_t width;
  std::uint32_t height;
};

struct LayoutCase {
  std::string description;
  std::vector<std::string> screens;
  std::vector<ExpectedDisplay> expected;
};

TEST(X11Displays, ListsEachActiveOutputWithItsCrtcRectangle) {
  const std::vector<LayoutCase> cases = {
      {"one screen", {"1280x720x24"}, {{0, 1280, 720}}},
      {"two screens, one output each",
       {"1280x720x24", "800x600x24"},
       {{0, 1280, 720}, {1, 800, 600}}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto server = startServer({.screens = c.screens});
    ASSERT_TRUE(server);
    const auto listed = listDisplays(server->displayName());
    ASSERT_TRUE(listed.ok()) << listed.error().localizedDescription;
    ASSERT_EQ(listed->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const DisplayDescription& display = (*listed)[i];
      const ExpectedDisplay& expected = c.expected[i];
      const std::vector<std::uint32_t> outputs = xrandrIdentifiers(*server, expected.screen);
      ASSERT_EQ(outputs.size(), 1u);
      EXPECT_EQ(display.displayID, outputs[0]);
      EXPECT_EQ(display.output, outputs[0]);
      EXPECT_EQ(display.name, "screen");
      EXPECT_EQ(display.screen, expected.screen);
      EXPECT_EQ(display.x, 0);
      EXPECT_EQ(display.y, 0);
      EXPECT_EQ(display.width, expected.width);
      EXPECT_EQ(display.height, expected.height);
      EXPECT_FALSE(display.primary);
    }
  }
}

TEST(X11Displays, MarksThePrimaryOutput) {
  const auto server = startServer();
  ASSERT_TRUE(server);
  const auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  const std::vector<std::uint32_t> outputs = xrandrIdentifiers(*server, 0);
  ASSERT_EQ(outputs.size(), 1u);
  client->setPrimary(0, outputs[0]);

  const auto listed = listDisplays(server->displayName());
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE((*listed)[0].primary);
}

struct FallbackCase {
  std::string description;
  std::vector<std::string> serverArguments;
  std::vector<int> screensSwitchedOff;
  std::vector<std::string> expectedNames;  // in order
  bool expectRoots;
};

TEST(X11Displays, OffersWholeScreensOnlyWhenNoOutputIsActive) {
  const std::vector<FallbackCase> cases = {
      {"no RandR: each root whole", {"-extension", "RANDR"}, {}, {"screen0", "screen1"}, true},
      {"every output off: each root whole", {}, {0, 1}, {"screen0", "screen1"}, true},
      {"one screen still has an output: only that output", {}, {0}, {"screen"}, false},
  };
  for (const FallbackCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto server =
        startServer({.screens = {"1280x720x24", "800x600x24"}, .arguments = c.serverArguments});
    ASSERT_TRUE(server);
    // The client stays connected: the last client leaving would reset the server's layout.
    const auto client = XClient::connect(server->displayName());
    ASSERT_TRUE(client);
    for (int screen : c.screensSwitchedOff) ASSERT_TRUE(client->switchOutputsOff(screen));

    const auto listed = listDisplays(server->displayName());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), c.expectedNames.size());
    for (std::size_t i = 0; i < c.expectedNames.size(); ++i) {
      EXPECT_EQ((*listed)[i].name, c.expectedNames[i]);
      if (c.expectRoots) {
        EXPECT_EQ((*listed)[i].displayID, client->root(static_cast<int>(i)));
        EXPECT_EQ((*listed)[i].output, 0u);
      }
    }
    if (c.expectRoots) {
      EXPECT_EQ((*listed)[1].width, 800u);
      EXPECT_EQ((*listed)[1].height, 600u);
    } else {
      EXPECT_EQ((*listed)[0].screen, 1);
    }
  }
}

TEST(X11Displays, QueryWithoutAServerNamesTheDisplayItTried) {
  const std::string name = unusedDisplayName();
  const std::string expected = x11_descriptions::noServer(name);

  const auto listed = listDisplays(name);
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().localizedDescription, expected);

  // The same through the service, as the tool asks it.
  const auto service = platform::x11::makeCaptureService(name);
  bool answered = false;
  service->getShareableContent({}, [&](std::optional<platform::ShareableContent> content,
                                       std::optional<platform::Error> error) {
    answered = true;
    EXPECT_FALSE(content);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, expected);
  });
  EXPECT_TRUE(answered);
}

TEST(X11Displays, QueryByLibxcbRulesNamesTheDisplayFromDisplayVariable) {
  const std::string name = unusedDisplayName();
  const char* saved = std::getenv("DISPLAY");
  const std::string savedValue = saved ? saved : "";
  ::setenv("DISPLAY", name.c_str(), 1);
  const auto listed = listDisplays(std::nullopt);
  if (saved) {
    ::setenv("DISPLAY", savedValue.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().localizedDescription, x11_descriptions::noServer(name));
}

TEST(X11ListDisplays, PrintsOneLinePerDisplay) {
  const auto server = startServer({.screens = {"1280x720x24", "800x600x24"}});
  ASSERT_TRUE(server);
  const auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  const std::vector<std::uint32_t> first = xrandrIdentifiers(*server, 0);
  const std::vector<std::uint32_t> second = xrandrIdentifiers(*server, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  client->setPrimary(0, first[0]);

  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, std::chrono::seconds(10),
                                 {.environment = {"DISPLAY=" + server->displayName()}});
  ASSERT_TRUE(run.exit);
  EXPECT_TRUE(run.exit->exited);
  EXPECT_EQ(run.exit->exitCode, 0);
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(run.out, std::to_string(first[0]) + " 1280x720+0+0 screen primary\n" +
                         std::to_string(second[0]) + " 800x600+0+0 screen\n");
}

struct FailureCase {
  std::string description;
  std::vector<std::string> arguments;
  std::string expectedError;
};

TEST(X11ListDisplays, FailsWithOneLineOnStandardError) {
  const std::string name = unusedDisplayName();
  const std::vector<FailureCase> cases = {
      {"no server", {}, x11_descriptions::noServer(name) + "\n"},
      {"an option", {"--all"}, "talvenor-list-displays takes no options.\n"},
  };
  for (const FailureCase& c : cases) {
    SCOPED_TRACE(c.description);
    const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, c.arguments, std::chrono::seconds(10),
                                   {.environment = {"DISPLAY=" + name}});
    ASSERT_TRUE(run.exit);
    EXPECT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.expectedError);
  }
}

}  // namespace
}  // namespace talvenor::testing
