// The service's start against X servers that take the connection and never answer: the display
// query and the stream's start give up at the time limit and say which server did not answer.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>

#include "backends/x11/x11_capture_service.h"
#include "capture_harness.h"
#include "unanswering_server.h"
#include "xvfb_server.h"

namespace talvenor::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The start's limit, and what a start may take beyond it on a loaded machine.
constexpr auto limit = 5s;
constexpr auto margin = 3s;

std::string didNotAnswer(const std::string& displayName) {
  return "The X server \"" + displayName + "\" did not answer within 5 seconds.";
}

// The sockets this process holds open.
std::size_t socketsOpen() {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with("socket:")) ++count;
  }
  return count;
}

std::unique_ptr<XvfbServer> startServer() {
  std::string failure;
  auto server = XvfbServer::start(&failure);
  EXPECT_TRUE(server) << failure;
  return server;
}

TEST(X11StartLimit, DisplayQueryGivesUpOnAServerThatDoesNotAnswer) {
  std::string failure;
  const auto listener = SilentListener::open(&failure);
  ASSERT_TRUE(listener) << failure;
  const auto stoppedXvfb = startServer();
  ASSERT_TRUE(stoppedXvfb);
  StoppedServer stop(*stoppedXvfb);
  ASSERT_TRUE(stop.stopped());

  struct Case {
    std::string description;
    std::string displayName;
  };
  const std::vector<Case> cases = {
      {"a listener that never answers", listener->displayName()},
      {"a stopped server", stoppedXvfb->displayName()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    // Through the service, as the tool asks it; the lister's own test is from outside.
    const auto service = platform::x11::makeCaptureService(c.displayName);
    std::optional<platform::Error> error;
    const auto started = Clock::now();
    service->getShareableContent({}, [&](std::optional<platform::ShareableContent> content,
                                         std::optional<platform::Error> queryError) {
      EXPECT_FALSE(content);
      error = std::move(queryError);
    });
    const auto took = Clock::now() - started;
    ASSERT_TRUE(error);
    EXPECT_EQ(error->localizedDescription, didNotAnswer(c.displayName));
    EXPECT_GE(took, limit);
    EXPECT_LT(took, limit + margin);
  }
}

// A server that stops between the display query and the stream's start.
struct StoppingServer {
  std::unique_ptr<XvfbServer> server;
  std::unique_ptr<platform::CaptureService> service;
  std::uint32_t displayID = 0;
};

StoppingServer serverWithADisplay() {
  StoppingServer setup;
  setup.server = startServer();
  if (!setup.server) return setup;
  setup.service = platform::x11::makeCaptureService(setup.server->displayName());
  const auto displays = displaysOf(*setup.service);
  if (!displays.empty()) setup.displayID = displays[0].displayID;
  EXPECT_NE(setup.displayID, 0u);
  return setup;
}

TEST(X11StartLimit, StreamStartGivesUpOnAStoppedServer) {
  StoppingServer setup = serverWithADisplay();
  ASSERT_NE(setup.displayID, 0u);
  StoppedServer stop(*setup.server);
  ASSERT_TRUE(stop.stopped());

  const auto started = Clock::now();
  auto capture = startCapture(*setup.service, setup.displayID, toolConfiguration(320, 180));
  const auto took = Clock::now() - started;
  ASSERT_TRUE(capture->startError);
  EXPECT_EQ(capture->startError->localizedDescription, didNotAnswer(setup.server->displayName()));
  EXPECT_GE(took, limit);
  EXPECT_LT(took, limit + margin);
  EXPECT_EQ(capture->collector.frameCount(), 0u);

  // The server coming back later changes nothing: the abandoned start ends on its own.
  stop.resume();
  EXPECT_FALSE(capture->collector.waitForStop(500ms));
  EXPECT_EQ(capture->collector.frameCount(), 0u);
}

TEST(X11StartLimit, StreamWhoseStartHangsIsDestroyedWithoutWaiting) {
  StoppingServer setup = serverWithADisplay();
  ASSERT_NE(setup.displayID, 0u);
  StoppedServer stop(*setup.server);
  ASSERT_TRUE(stop.stopped());

  platform::SerialQueue queue("com.talvenor.tests.x11-hung-start");
  FrameCollector collector;
  auto stream =
      setup.service->makeStream(platform::ContentFilter({.displayID = setup.displayID}, {}),
                                toolConfiguration(320, 180), collector);
  ASSERT_TRUE(stream->addStreamOutput(collector, platform::StreamOutputType::screen, queue).ok());
  std::atomic<bool> completed{false};
  const std::size_t before = socketsOpen();
  stream->startCapture([&](platform::Status) { completed = true; });
  // The capture thread is waiting on the server once it has its connection: the server's backlog
  // takes it, and the stopped server never answers.
  const auto connectedBy = Clock::now() + limit;
  while (socketsOpen() <= before && Clock::now() < connectedBy) std::this_thread::sleep_for(1ms);
  ASSERT_GT(socketsOpen(), before) << "the start never connected to the server";

  // Destroyed on a thread of its own, so a destructor that hangs fails the test instead of
  // hanging it: continuing the server then lets it finish.
  auto destroyed = std::async(std::launch::async, [&] { stream.reset(); });
  const bool promptly = destroyed.wait_for(limit / 2) == std::future_status::ready;
  stop.resume();
  destroyed.wait();
  EXPECT_TRUE(promptly) << "destroying the stream waited for its start";
  EXPECT_FALSE(completed) << "a destroyed stream's completion ran";
}

}  // namespace
}  // namespace talvenor::testing
