// The displays the X11 service offers, and the display lister, against real Xvfb servers.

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
#include "support/lister_output.h"
#include "x11_descriptions.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using platform::x11::DisplayDescription;
using platform::x11::listDisplays;

// Reports a failed start with the server's own reason and then returns the null pointer. The check
// has to be an EXPECT, because a fatal ASSERT cannot be used in a function that returns a value.
// Each caller therefore asserts on the result before using it.
std::unique_ptr<XvfbServer> startServer(const XvfbServer::Options& options = {}) {
  std::string failure;
  auto server = XvfbServer::start(options, &failure);
  EXPECT_TRUE(server) << failure;
  return server;
}

// The output identifiers xrandr prints for `screen`: a second opinion on the XIDs.
std::vector<std::uint32_t> xrandrIdentifiers(const XvfbServer& server, int screen) {
  // The shell gets the server through DISPLAY, and --screen picks the X screen on it. If the
  // command fails or prints nothing usable, the text holds no label and the result is empty, which
  // is why callers assert the count before they index.
  const std::string text =
      runToEnd("/bin/sh", {"-c", "xrandr --screen " + std::to_string(screen) + " --verbose"},
               std::chrono::seconds(10), {.environment = {"DISPLAY=" + server.displayName()}})
          .out;
  std::vector<std::uint32_t> identifiers;
  constexpr std::string_view label = "Identifier:";
  // Each search resumes one character past the last match, so the loop moves forward and ends at
  // the first npos.
  for (std::size_t at = text.find(label); at != std::string::npos; at = text.find(label, at + 1)) {
    // strtoul skips the blanks after the label, accepts the 0x prefix in base 16 and stops at the
    // end of the line. "Identifier: 0x3f" gives 63, the decimal form the lister prints.
    identifiers.push_back(
        static_cast<std::uint32_t>(std::strtoul(text.c_str() + at + label.size(), nullptr, 16)));
  }
  return identifiers;
}

// Holds no origin, because the test expects every output at 0,0 of its own X screen.
struct ExpectedDisplay {
  int screen;
  std::uint32_t width;
  std::uint32_t height;
};

// `screens` has one WIDTHxHEIGHTxDEPTH entry per X screen, and `expected` follows the order in
// which the displays must be listed.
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
    // Fatal, because the loop below indexes the list by the expected count.
    ASSERT_EQ(listed->size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const DisplayDescription& display = (*listed)[i];
      const ExpectedDisplay& expected = c.expected[i];
      const std::vector<std::uint32_t> outputs = xrandrIdentifiers(*server, expected.screen);
      ASSERT_EQ(outputs.size(), 1u);
      // An active output is identified by its RandR XID, so displayID and output must be the same
      // number, and both must agree with what xrandr reports.
      EXPECT_EQ(display.displayID, outputs[0]);
      EXPECT_EQ(display.output, outputs[0]);
      EXPECT_EQ(display.name, "screen");
      EXPECT_EQ(display.screen, expected.screen);
      // X screens do not share a coordinate space. The 800x600 screen starts at 0,0 again, not at
      // 1280,0 beside the first.
      EXPECT_EQ(display.x, 0);
      EXPECT_EQ(display.y, 0);
      EXPECT_EQ(display.width, expected.width);
      EXPECT_EQ(display.height, expected.height);
      // Nothing in this test sets a primary output, so none may be marked, not even the only one.
      EXPECT_FALSE(display.primary);
    }
  }
}

TEST(X11Displays, MarksThePrimaryOutput) {
  const auto server = startServer();
  ASSERT_TRUE(server);
  // Connected before xrandr runs and kept until the list is taken. Were xrandr or this client the
  // last to leave, the server would reset and the primary setting would be lost.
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

// `expectRoots` says which kind of entry the list must hold: whole root windows, or RandR outputs.
struct FallbackCase {
  std::string description;
  std::vector<std::string> serverArguments;
  std::vector<int> screensSwitchedOff;
  std::vector<std::string> expectedNames;  // in order
  bool expectRoots;
};

// The fallback is decided for the whole server, not screen by screen. In the third case screen 0
// has lost its output but screen 1 still has one, so the list holds that single output and no
// entry for screen 0's root.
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
      // A whole screen has no output, so its displayID is the XID of the root window and its
      // output is 0. The index doubles as the screen number because roots are listed in screen
      // order.
      if (c.expectRoots) {
        EXPECT_EQ((*listed)[i].displayID, client->root(static_cast<int>(i)));
        EXPECT_EQ((*listed)[i].output, 0u);
      }
    }
    // The second root must carry its own 800x600, not the 1280x720 of the first screen.
    if (c.expectRoots) {
      EXPECT_EQ((*listed)[1].width, 800u);
      EXPECT_EQ((*listed)[1].height, 600u);
    } else {
      // The one remaining entry must come from screen 1, since screen 0 was switched off. The name
      // alone would not show this.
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
  // Read straight after the call, so the service has to answer before getShareableContent returns.
  // Without this flag, a callback that never ran would skip the checks inside it and the test
  // would pass.
  bool answered = false;
  service->getShareableContent({}, [&](const std::optional<platform::ShareableContent>& content,
                                       std::optional<base::Error> error) {
    answered = true;
    EXPECT_FALSE(content);
    // A fatal failure here leaves only the callback, not the test, but it does prevent the null
    // optional from being read below.
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, expected);
  });
  EXPECT_TRUE(answered);
}

TEST(X11Displays, QueryByLibxcbRulesNamesTheDisplayFromDisplayVariable) {
  const std::string name = unusedDisplayName();
  const char* saved = std::getenv("DISPLAY");
  // Copied before setenv, which may invalidate the text getenv pointed to. Afterwards `saved` is
  // only tested for null, so that a variable that was unset is unset again and not left empty.
  const std::string savedValue = saved ? saved : "";
  ::setenv("DISPLAY", name.c_str(), 1);
  const auto listed = listDisplays(std::nullopt);
  // Restored before the first assertion, because a failing ASSERT returns at once and would leave
  // the changed DISPLAY to later tests in this process.
  if (saved) {
    ::setenv("DISPLAY", savedValue.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  ASSERT_FALSE(listed.ok());
  EXPECT_EQ(listed.error().localizedDescription, x11_descriptions::noServer(name));
}

TEST(X11ListDisplays, PrintsOneLinePerDisplayAndTheSameAsJson) {
  const auto server = startServer({.screens = {"1280x720x24", "800x600x24"}});
  ASSERT_TRUE(server);
  // Holds the server's state across the xrandr and lister runs, each of which connects and leaves.
  // Otherwise the primary mark could be gone by the time it is listed.
  const auto client = XClient::connect(server->displayName());
  ASSERT_TRUE(client);
  const std::vector<std::uint32_t> first = xrandrIdentifiers(*server, 0);
  const std::vector<std::uint32_t> second = xrandrIdentifiers(*server, 1);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(second.size(), 1u);
  client->setPrimary(0, first[0]);

  const ChildOptions options{.environment = {"DISPLAY=" + server->displayName()}};
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, std::chrono::seconds(10), options);
  ASSERT_TRUE(run.exit);
  EXPECT_TRUE(run.exit->exited);
  EXPECT_EQ(run.exit->exitCode, 0);
  EXPECT_EQ(run.err, "");
  // Identifiers are printed in decimal, and only the primary line has a suffix. An output 0x3f
  // would read "63 1280x720+0+0 screen primary".
  EXPECT_EQ(run.out, std::to_string(first[0]) + " 1280x720+0+0 screen primary\n" +
                         std::to_string(second[0]) + " 800x600+0+0 screen\n");

  // The same options keep the JSON run on the same server, so its list can be held against the
  // text just checked.
  expectJsonListsTheSame(TALVENOR_LIST_DISPLAYS, run.out, options);
}

// Every identifier the lister prints is one the capture tool streams.
TEST(X11ListDisplays, EachListedDisplayIsOneTheToolCaptures) {
  const auto server = startServer({.screens = {"1280x720x24", "800x600x24"}});
  ASSERT_TRUE(server);
  const ChildOptions options{.environment = {"DISPLAY=" + server->displayName()}};
  const RunResult run = runToEnd(TALVENOR_LIST_DISPLAYS, {}, std::chrono::seconds(10), options);
  ASSERT_TRUE(run.exit);
  ASSERT_EQ(run.exit->exitCode, 0) << run.err;
  const std::vector<std::uint32_t> listed = listedIdentifiers(run.out);
  ASSERT_EQ(listed.size(), 2u) << run.out;
  // One and a half bytes per pixel: 64 * 64 * 3 / 2 = 6144 bytes for a frame.
  constexpr std::size_t frameBytes = 64 * 64 * 3 / 2;
  for (const std::uint32_t displayID : listed) {
    SCOPED_TRACE(displayID);
    ChildProcess tool(TALVENOR_TOOL, {std::to_string(displayID), "30", "64", "64"}, options);
    EXPECT_EQ(tool.readStdout(frameBytes, std::chrono::seconds(10)).size(), frameBytes);
    // The tool is still streaming after the first frame. Closing the reading end is what should
    // end it, so this comes before the wait, and the tool must treat it as a normal end: status 0
    // and nothing on standard error.
    tool.closeStdout();
    const auto ended = tool.wait(std::chrono::seconds(10));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->exited);
    EXPECT_EQ(ended->exitCode, 0);
    EXPECT_EQ(tool.readStderrToEnd(std::chrono::seconds(1)), "");
  }
}

// How the lister ends, with a server to list or none, and standard output as the case leaves it.
TEST(X11ListDisplays, EndsAsAUnixToolDoes) {
  const auto server = startServer();
  ASSERT_TRUE(server);
  const std::string none = unusedDisplayName();
  const std::string invalid =
      "Invalid display list arguments: talvenor-list-displays [--json | --help | --version].\n";
  // /dev/full accepts the open and fails the writes. Buffered output meets that error only when it
  // is flushed, so the lister has to check the flush before it chooses its exit status.
  const std::string full =
      "talvenor-list-displays could not write to standard output (No space left on device).\n";
  // Writing to a closed descriptor and writing to one open only for reading give the same error,
  // so both cases share this text.
  const std::string closed =
      "talvenor-list-displays could not write to standard output (Bad file descriptor).\n";
  // The defaults describe a failure with a server present: status 1 and empty standard output.
  // Most cases then state only their arguments and message. Designated initializers must keep the
  // order of these fields.
  struct Case {
    std::string description;
    std::vector<std::string> arguments;
    bool withServer = true;
    std::string shellRedirection;           // applied to the lister by /bin/sh before it runs
    std::optional<std::string> stdoutPath;  // standard output opened on this file
    int status = 1;
    bool usage = false;
    std::string out;  // the whole of standard output, or where `usage` its first line
    std::string err;
  };
  const std::string usageLine = "Usage: talvenor-list-displays [--json | --help | --version]\n";
  const std::vector<Case> cases = {
      {.description = "no server",
       .withServer = false,
       .err = x11_descriptions::noServer(none) + "\n"},
      {.description = "no server, as JSON",
       .arguments = {"--json"},
       .withServer = false,
       .err = x11_descriptions::noServer(none) + "\n"},
      {.description = "an unknown option", .arguments = {"--all"}, .err = invalid},
      {.description = "a display number", .arguments = {"66"}, .err = invalid},
      {.description = "two options", .arguments = {"--json", "--help"}, .err = invalid},
      {.description = "--help, with no server",
       .arguments = {"--help"},
       .withServer = false,
       .status = 0,
       .usage = true,
       .out = usageLine},
      {.description = "--version, with no server",
       .arguments = {"--version"},
       .withServer = false,
       .status = 0,
       .out = "talvenor-list-displays 1\n"},
      {.description = "the list onto /dev/full", .stdoutPath = "/dev/full", .err = full},
      {.description = "the JSON onto /dev/full",
       .arguments = {"--json"},
       .stdoutPath = "/dev/full",
       .err = full},
      {.description = "the list onto a closed standard output",
       .shellRedirection = ">&-",
       .err = closed},
      {.description = "the JSON onto a standard output open for reading",
       .arguments = {"--json"},
       .shellRedirection = "1</dev/null",
       .err = closed},
      {.description = "--help onto /dev/full",
       .arguments = {"--help"},
       .withServer = false,
       .stdoutPath = "/dev/full",
       .err = full},
      {.description = "--version onto a closed standard output",
       .arguments = {"--version"},
       .withServer = false,
       .shellRedirection = ">&-",
       .err = closed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // The lister's path becomes $0 and the case's arguments become "$@", so the shell never parses
    // them as script text. exec replaces the shell, which makes the status the lister's own. For
    // the closed output case the script reads: exec "$0" "$@" >&-
    std::vector<std::string> arguments = {"-c", R"(exec "$0" "$@" )" + c.shellRedirection,
                                          TALVENOR_LIST_DISPLAYS};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const RunResult run =
        runToEnd("/bin/sh", arguments, std::chrono::seconds(10),
                 {.environment = {"DISPLAY=" + (c.withServer ? server->displayName() : none)},
                  .stdoutPath = c.stdoutPath});
    ASSERT_TRUE(run.exit);
    EXPECT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, c.status);
    if (c.usage) {
      // Takes the first line with its newline. With no newline in the output, npos + 1 wraps to 0,
      // the substring is empty and the comparison fails.
      EXPECT_EQ(run.out.substr(0, run.out.find('\n') + 1), c.out);
      // Both formats are described.
      EXPECT_NE(run.out.find("<displayID> <width>x<height>+<x>+<y> <name>[ primary]"),
                std::string::npos);
      EXPECT_NE(run.out.find("id, name, width, height, x, y and primary"), std::string::npos);
    } else {
      EXPECT_EQ(run.out, c.out);
    }
    EXPECT_EQ(run.err, c.err);
  }
}

}  // namespace
}  // namespace talvenor::testing
