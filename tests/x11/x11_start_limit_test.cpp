// The service's start against X servers that take the connection and never answer: the display
// query and the stream's start give up at the time limit and say which server did not answer.

#include <gtest/gtest.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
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

// The descriptors of the sockets this process holds open.
std::set<int> socketsOpen() {
  std::set<int> sockets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const auto target = std::filesystem::read_symlink(entry.path(), error);
    if (!error && target.native().starts_with("socket:")) {
      sockets.insert(std::stoi(entry.path().filename().native()));
    }
  }
  return sockets;
}

// Whether a socket opened since `before` holds bytes its peer has not read: a connection whose
// request waits for a server that does not read.
bool aNewSocketWaitsOnItsPeer(const std::set<int>& before) {
  for (const int fd : socketsOpen()) {
    int unread = 0;
    if (!before.contains(fd) && ::ioctl(fd, SIOCOUTQ, &unread) == 0 && unread > 0) return true;
  }
  return false;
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
    std::optional<base::Error> error;
    const auto started = Clock::now();
    service->getShareableContent({}, [&](const std::optional<platform::ShareableContent>& content,
                                         std::optional<base::Error> queryError) {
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
  // As the tool has it: the start's thread outlives the stream it was destroyed with, and goes on
  // writing to the server once it answers, until this test ends the server.
  std::signal(SIGPIPE, SIG_IGN);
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
  const std::set<int> before = socketsOpen();
  stream->startCapture([&](const base::Status&) { completed = true; });
  // The capture thread is waiting on the server once its connection's setup request lies unread:
  // the server's backlog takes the connection, and the stopped server reads nothing.
  const auto connectedBy = Clock::now() + limit;
  bool waiting = false;
  while (!(waiting = aNewSocketWaitsOnItsPeer(before)) && Clock::now() < connectedBy) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_TRUE(waiting) << "the start never sent its request to the server";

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
