// The tool itself, linked with the X11 service, run as a child against real Xvfb servers: what is
// the X11 service's own. What every backend shares (the stream, the quiet endings, an unknown
// display, no server, the server killed) is tested over the table of backends in
// tests/hardening/every_backend_test.cpp.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "backends/x11/display_list.h"
#include "capture_harness.h"
#include "support/child_process.h"
#include "support/ending_catalogue.h"
#include "support/tool_contract.h"
#include "unanswering_server.h"
#include "x11_descriptions.h"
#include "x_client.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
namespace xd = x11_descriptions;

constexpr int width = 320;
constexpr int height = 180;
constexpr std::size_t frameBytes = contract::frameBytes(width, height);

struct ToolSetup {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<XClient> client;
  std::uint32_t displayID = 0;
};

ToolSetup startServer() {
  // The child's DISPLAY is the one the test gives, not one this process inherited.
  ::unsetenv("DISPLAY");
  ToolSetup setup;
  std::string failure;
  setup.server = XvfbServer::start(&failure);
  if (!setup.server) {
    ADD_FAILURE() << failure;
    return setup;
  }
  setup.client = XClient::connect(setup.server->displayName());
  const auto listed = platform::x11::listDisplays(setup.server->displayName());
  if (listed.ok() && !listed->empty()) setup.displayID = (*listed)[0].displayID;
  EXPECT_NE(setup.displayID, 0u);
  return setup;
}

std::vector<std::string> toolArguments(std::uint32_t displayID) {
  return {std::to_string(displayID), "30", std::to_string(width), std::to_string(height)};
}

// The tool ends by exit() with its threads still running, by design. A ThreadSanitizer build
// would report the capture thread as leaked and libXau's exit handler (see the file), and would
// wait a second at exit on its own.
const std::string quietSanitizer =
    "TSAN_OPTIONS=report_thread_leaks=0 atexit_sleep_ms=0 suppressions=" TALVENOR_TSAN_SUPPRESSIONS;

ChildOptions onDisplay(const XvfbServer& server) {
  return {.environment = {"DISPLAY=" + server.displayName(), quietSanitizer}};
}

// Each ending of the X11 service's own that a user's server and monitors can bring it to, with the
// whole line the README's catalogue gives for it.

struct Ending {
  std::optional<ExitState> exit;
  std::string err;
};

// The tool streams until its first frame, then `provoke` does what a user would.
Ending streamThen(const ToolSetup& setup, const std::function<void()>& provoke) {
  ChildProcess tool(TALVENOR_TOOL, toolArguments(setup.displayID), onDisplay(*setup.server));
  if (tool.readStdout(frameBytes, 10s).size() != frameBytes) {
    ADD_FAILURE() << "no first frame: " << tool.readStderrToEnd(1s);
    return {};
  }
  provoke();
  Ending ending{.exit = tool.waitReadingStdout(10s)};
  ending.err = tool.readStderrToEnd(1s);
  return ending;
}

Ending startOn(const std::string& display, std::uint32_t displayID) {
  const RunResult run = runToEnd(TALVENOR_TOOL, toolArguments(displayID), 10s,
                                 {.environment = {"DISPLAY=" + display, quietSanitizer}});
  return {.exit = run.exit, .err = run.err};
}

TEST(X11Endings, EachEndingReadsAsTheCatalogueSays) {
  struct Outcome {
    Ending ending;
    std::string expected;
  };
  struct Case {
    const char* description;
    std::function<Outcome()> provoke;
  };
  const Case cases[] = {
      {"the monitor switched off with xrandr",
       [] {
         ToolSetup setup = startServer();
         if (!setup.server) return Outcome{};
         Ending ending = streamThen(setup, [&] {
           const RunResult off = runToEnd("/usr/bin/xrandr",
                                          {"-display", setup.server->displayName(), "--fb",
                                           "1280x720", "--output", "screen", "--off"},
                                          10s);
           EXPECT_TRUE(off.exit && off.exit->exitCode == 0) << off.err;
         });
         return Outcome{ending,
                        contract::streamStopped(catalogue::displayGone("screen", setup.displayID))};
       }},
      {"a screen the server does not have",
       [] {
         ToolSetup setup = startServer();
         if (!setup.server) return Outcome{};
         const std::string display = setup.server->displayName() + ".7";
         return Outcome{startOn(display, setup.displayID),
                        contract::permissionDenied(xd::noSuchScreen(display))};
       }},
      {"a display name that is none",
       [] {
         return Outcome{startOn("no display here", 1),
                        contract::permissionDenied(xd::notADisplayName("no display here"))};
       }},
  };
  ::unsetenv("DISPLAY");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const Outcome outcome = c.provoke();
    ASSERT_TRUE(outcome.ending.exit) << "still running";
    EXPECT_TRUE(outcome.ending.exit->exited);
    EXPECT_EQ(outcome.ending.exit->exitCode, 1);
    EXPECT_EQ(outcome.ending.err, outcome.expected);
  }
}

// Standard error carries the one report, whatever libraries write to descriptor 2.

// An authority file with one cookie for any display. A server started with it refuses clients
// without the cookie, and libxcb prints the server's reason on descriptor 2 of the client.
std::string writeCookieFile() {
  std::string path =
      ::testing::TempDir() + "talvenor-cookie-" + std::to_string(::getpid()) + ".xauth";
  std::string entry;
  const auto field = [&entry](std::string_view bytes) {
    entry.push_back(static_cast<char>(bytes.size() >> 8));
    entry.push_back(static_cast<char>(bytes.size() & 0xFF));
    entry.append(bytes);
  };
  entry += "\xFF\xFF";  // FamilyWild
  field("");            // address
  field("");            // display number
  field("MIT-MAGIC-COOKIE-1");
  field("0123456789abcdef");
  std::ofstream(path, std::ios::binary) << entry;
  return path;
}

TEST(X11ToolStandardError, RefusingServerGivesExactlyTheToolsOneLine) {
  ::unsetenv("DISPLAY");
  const std::string cookies = writeCookieFile();
  std::string failure;
  const auto server = XvfbServer::start({.arguments = {"-auth", cookies}}, &failure);
  ASSERT_TRUE(server) << failure;
  const std::string display = server->displayName();
  struct Case {
    const char* description;
    std::string program;
    std::vector<std::string> arguments;
    std::string start;  // of the one line
  };
  const Case cases[] = {
      {"the tool", TALVENOR_TOOL, toolArguments(1),
       contract::permissionPrefix + xd::cannotConnect(display)},
      {"the lister", TALVENOR_LIST_DISPLAYS, {}, xd::cannotConnect(display)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // No cookie: the client offers none.
    const RunResult run = runToEnd(
        c.program, c.arguments, 10s,
        {.environment = {"DISPLAY=" + display, "XAUTHORITY=/nonexistent", quietSanitizer}});
    ASSERT_TRUE(run.exit);
    EXPECT_TRUE(run.exit->exited);
    EXPECT_EQ(run.exit->exitCode, 1);
    EXPECT_TRUE(run.err.starts_with(c.start)) << run.err;
    EXPECT_EQ(run.err.find('\n'), run.err.size() - 1) << "exactly one line: " << run.err;
    EXPECT_EQ(run.out, "");
  }
  std::remove(cookies.c_str());
}

// Starts that never finish, and outside text in descriptions: the tool and the lister each end
// with status 1 and one printable line naming what did not answer, within the start's limit.

struct OneLineFailureCase {
  std::string description;
  std::vector<std::string> environment;
  std::string expected;  // the platform's description, without the tool's prefix
};

struct TimedRun {
  RunResult run;
  std::chrono::milliseconds took{0};
};

TimedRun runTimed(const std::string& program, const std::vector<std::string>& arguments,
                  const std::vector<std::string>& environment) {
  ChildOptions options{.environment = environment};
  options.environment.push_back(quietSanitizer);
  const auto started = std::chrono::steady_clock::now();
  TimedRun timed{.run = runToEnd(program, arguments, 20s, options)};
  timed.took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - started);
  return timed;
}

void expectOneLineFailure(const TimedRun& timed, const std::string& expectedErr) {
  // The start's limit is 5 s; the rest is for a loaded machine.
  constexpr auto within = 8s;
  ASSERT_TRUE(timed.run.exit) << "still running after 20 s";
  EXPECT_TRUE(timed.run.exit->exited);
  EXPECT_EQ(timed.run.exit->exitCode, 1);
  EXPECT_EQ(timed.run.out, "");
  EXPECT_EQ(timed.run.err, expectedErr);
  EXPECT_LT(timed.took, within) << timed.took.count() << " ms";
}

TEST(X11StartFailure, ToolAndListerEndWithOneLineNamingWhatDidNotAnswer) {
  ::unsetenv("DISPLAY");
  std::string failure;
  const auto listener = SilentListener::open(&failure);
  ASSERT_TRUE(listener) << failure;
  const auto running = XvfbServer::start(&failure);
  ASSERT_TRUE(running) << failure;
  const auto stoppedXvfb = XvfbServer::start(&failure);
  ASSERT_TRUE(stoppedXvfb) << failure;
  StoppedServer stop(*stoppedXvfb);  // continued before the server is ended
  ASSERT_TRUE(stop.stopped());

  const std::vector<OneLineFailureCase> cases = {
      {"a listener on 127.0.0.1 that never answers",
       {"DISPLAY=" + listener->displayName()},
       xd::didNotAnswer(listener->displayName())},
      {"a stopped server",
       {"DISPLAY=" + stoppedXvfb->displayName()},
       xd::didNotAnswer(stoppedXvfb->displayName())},
      {"an authority file that never ends",
       {"DISPLAY=" + running->displayName(), "XAUTHORITY=/dev/zero"},
       "Reading the X authority file \"/dev/zero\" did not finish within 2 seconds."},
      {"a display name that forges a second line",
       {"DISPLAY=:1\nScreen capture stopped: forged"},
       xd::notADisplayName(":1\\nScreen capture stopped: forged")},
      {"a non-ASCII display name, unchanged",
       {"DISPLAY=:1\xc3\xa9\xe7\x94\xbb\xe9\x9d\xa2"},
       xd::notADisplayName(":1\xc3\xa9\xe7\x94\xbb\xe9\x9d\xa2")},
      {"a display name with a terminal's title sequence and a stray byte",
       {"DISPLAY=:1\x1b]0;title\x07\xff"},
       xd::notADisplayName(R"(:1\x1b]0;title\x07\xff)")},
  };
  for (const OneLineFailureCase& c : cases) {
    SCOPED_TRACE(c.description);
    // Side by side: each waits out the limit on its own.
    auto tool =
        std::async(std::launch::async, runTimed, TALVENOR_TOOL, toolArguments(1), c.environment);
    auto lister = std::async(std::launch::async, runTimed, TALVENOR_LIST_DISPLAYS,
                             std::vector<std::string>{}, c.environment);
    {
      SCOPED_TRACE("the tool");
      expectOneLineFailure(tool.get(), contract::permissionDenied(c.expected));
    }
    {
      SCOPED_TRACE("the lister");
      expectOneLineFailure(lister.get(), c.expected + "\n");
    }
  }
}

}  // namespace
}  // namespace talvenor::testing
