// The outputs a Wayland compositor reports and their identifiers, against real headless sway
// and mutter; the errors when no compositor is reachable or one never answers.

#include "backends/wayland/output_list.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "backends/wayland/connection.h"
#include "backends/wayland/wayland_owners.h"
#include "compositor_process.h"
#include "mutter_server.h"
#include "sway_server.h"

namespace talvenor::testing {
namespace {

using base::UniqueFd;
using platform::wayland::displayIdForName;
using platform::wayland::listOutputs;
using platform::wayland::OutputDescription;
using platform::wayland::OutputQueryOptions;
using platform::wayland::SocketLocation;
using platform::wayland::zeroHashDisplayID;

TEST(WaylandDisplayId, IsTheFnv1aHashOfTheNameAndNeverZero) {
  struct Case {
    std::string description;
    std::string name;
    std::uint32_t expected;
  };
  const std::vector<Case> cases = {
      {"empty: the offset basis", "", 0x811c9dc5u},
      {"published vector for \"a\"", "a", 0xe40c292cu},
      {"published vector for \"foobar\"", "foobar", 0xbf9cf968u},
      {"sway's first headless output", "HEADLESS-1", 0x9f7ab330u},
      {"mutter's first virtual monitor", "Meta-0", 0xdd72466du},
      {"a name whose hash is 0", "DPEPBB8", zeroHashDisplayID},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    EXPECT_EQ(displayIdForName(c.name), c.expected);
  }
  EXPECT_NE(zeroHashDisplayID, 0u);
}

struct ExpectedOutput {
  std::string name;
  std::int32_t x, y;
  std::uint32_t width, height;            // logical
  std::uint32_t pixelWidth, pixelHeight;  // current mode
};

// exact: the connector names given; standIn: a compositor that told no name, so the registry's
// numbers stand in ("output-<N>"), the ids still derived from those.
enum class Names { exact, standIn };

void expectOutputs(const std::vector<OutputDescription>& listed,
                   const std::vector<ExpectedOutput>& expected, Names names = Names::exact) {
  ASSERT_EQ(listed.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const OutputDescription& output = listed[i];
    const ExpectedOutput& want = expected[i];
    SCOPED_TRACE(want.name);
    if (names == Names::exact) {
      EXPECT_EQ(output.name, want.name);
    } else {
      EXPECT_EQ(output.name.rfind("output-", 0), 0u) << output.name;
    }
    EXPECT_EQ(output.displayID, displayIdForName(output.name));
    EXPECT_EQ(output.x, want.x);
    EXPECT_EQ(output.y, want.y);
    EXPECT_EQ(output.width, want.width);
    EXPECT_EQ(output.height, want.height);
    EXPECT_EQ(output.pixelWidth, want.pixelWidth);
    EXPECT_EQ(output.pixelHeight, want.pixelHeight);
  }
}

bool sameOutputs(const std::vector<OutputDescription>& a, const std::vector<OutputDescription>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].displayID != b[i].displayID || a[i].name != b[i].name) return false;
  }
  return true;
}

struct QueryCase {
  std::string description;
  bool useXdgOutput;
  std::vector<ExpectedOutput> expected;
  Names names = Names::exact;
};

TEST(WaylandOutputs, SwayTwoHeadlessOutputs) {
  if (!SwayServer::installed()) GTEST_SKIP() << "sway is not installed";
  std::string failure;
  // The second output scaled, so the logical size differs from the mode.
  const auto sway = SwayServer::start(
      {.outputs = {"mode 1280x720 position 0 0", "mode 800x600 position 1280 0 scale 2"}},
      &failure);
  ASSERT_TRUE(sway) << failure;
  const std::vector<QueryCase> cases = {
      {"xdg_output's logical rectangles",
       true,
       {{"HEADLESS-1", 0, 0, 1280, 720, 1280, 720}, {"HEADLESS-2", 1280, 0, 400, 300, 800, 600}}},
      // wlroots 0.15 leaves wl_output's position at 0,0: without xdg_output that is all there is.
      {"wl_output alone: the mode divided by the scale",
       false,
       {{"HEADLESS-1", 0, 0, 1280, 720, 1280, 720}, {"HEADLESS-2", 0, 0, 400, 300, 800, 600}}},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto listed =
        listOutputs({sway->socketPath(), std::nullopt}, {.useXdgOutput = c.useXdgOutput});
    ASSERT_TRUE(listed.ok()) << listed.error().localizedDescription;
    expectOutputs(*listed, c.expected);
  }
  const auto first = listOutputs({sway->socketPath(), std::nullopt});
  const auto second = listOutputs({sway->socketPath(), std::nullopt});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(sameOutputs(*first, *second)) << "ids differ between connections";
}

TEST(WaylandOutputs, MutterTwoVirtualMonitors) {
  if (!MutterServer::installed()) GTEST_SKIP() << "mutter or its PipeWire stack is not installed";
  std::string failure;
  const auto mutter = MutterServer::start({.monitors = {"1280x720", "800x600"}}, &failure);
  ASSERT_TRUE(mutter) << failure;
  const std::vector<ExpectedOutput> expected = {{"Meta-0", 0, 0, 1280, 720, 1280, 720},
                                                {"Meta-1", 1280, 0, 800, 600, 800, 600}};
  // mutter 43 fills in wl_output's position too, but offers it below version 4, without the
  // name: alone it gives the same rectangles under stand-in names.
  const std::vector<QueryCase> cases = {
      {"xdg_output's logical rectangles and names", true, expected},
      {"wl_output alone", false, expected, Names::standIn},
  };
  for (const QueryCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto listed =
        listOutputs({mutter->socketPath(), std::nullopt}, {.useXdgOutput = c.useXdgOutput});
    ASSERT_TRUE(listed.ok()) << listed.error().localizedDescription;
    expectOutputs(*listed, c.expected, c.names);
  }
  const auto first = listOutputs({mutter->socketPath(), std::nullopt});
  const auto second = listOutputs({mutter->socketPath(), std::nullopt});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_TRUE(sameOutputs(*first, *second)) << "ids differ between connections";
}

// A folder of the test's own for sockets and files that are not compositors.
std::unique_ptr<RuntimeDirectory> scratchFolder() {
  std::string failure;
  auto folder = RuntimeDirectory::make(std::nullopt, &failure);
  EXPECT_TRUE(folder) << failure;
  return folder;
}

// A unix socket bound at `path`, listening when `listen` says so, that never accepts.
UniqueFd bindSocket(const std::string& path, bool listen) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  if (listen) {
    EXPECT_EQ(::listen(fd.get(), 8), 0);
  }
  return fd;
}

TEST(WaylandOutputs, NoCompositorReachableNamesWhatWasTried) {
  const auto folder = scratchFolder();
  ASSERT_TRUE(folder);
  const std::string dir = folder->path();
  std::ofstream(dir + "/plain-file") << "not a socket";
  // Bound but closed: the path exists and nothing listens on it.
  bindSocket(dir + "/wayland-dead", /*listen=*/false).reset();

  struct Case {
    std::string description;
    SocketLocation location;
    std::vector<std::string> mentions;
  };
  const std::vector<Case> cases = {
      {"WAYLAND_DISPLAY unset: the default socket",
       {std::nullopt, dir},
       {dir + "/wayland-0", "WAYLAND_DISPLAY is not set", "No such file"}},
      {"WAYLAND_DISPLAY empty, as unset", {"", dir}, {dir + "/wayland-0", "not set"}},
      {"a name with no socket",
       {"wayland-7", dir},
       {dir + "/wayland-7", "named by WAYLAND_DISPLAY"}},
      {"a full path with no socket", {dir + "/gone", std::nullopt}, {dir + "/gone"}},
      {"XDG_RUNTIME_DIR unset", {"wayland-1", std::nullopt}, {"XDG_RUNTIME_DIR", "wayland-1"}},
      {"a plain file", {"plain-file", dir}, {dir + "/plain-file", "refused"}},
      {"a socket nobody listens on", {"wayland-dead", dir}, {dir + "/wayland-dead", "refused"}},
      {"a control character in the name, shown visibly", {"way\nland", dir}, {dir + "/way\\nland"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto listed = listOutputs(c.location);
    ASSERT_FALSE(listed.ok());
    const std::string& text = listed.error().localizedDescription;
    for (const std::string& mention : c.mentions)
      EXPECT_NE(text.find(mention), std::string::npos) << text;
    EXPECT_EQ(text.find('\n'), std::string::npos) << text;
  }
}

TEST(WaylandOutputs, CompositorThatNeverAnswersFailsInTime) {
  enum class Peer { silent, hangsUp };
  struct Case {
    std::string description;
    Peer peer;
    std::string expectedStart;  // the path follows
    std::string expectedEnd;
  };
  const std::vector<Case> cases = {
      // Connections queue in its backlog and nobody ever reads them.
      {"a silent socket", Peer::silent, "The Wayland compositor at ",
       " did not answer within 300 ms."},
      {"a peer that hangs up", Peer::hangsUp, "The connection to the Wayland compositor at ",
       " was lost."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const auto folder = scratchFolder();
    ASSERT_TRUE(folder);
    const std::string path = folder->path() + "/wayland-quiet";
    const UniqueFd listener = bindSocket(path, /*listen=*/true);
    const OutputQueryOptions options{.replyDeadline = std::chrono::milliseconds(300)};
    // On a thread of its own, left behind if it hangs, so a hang fails the test instead of
    // stopping the suite.
    std::promise<base::Result<std::vector<OutputDescription>>> result;
    auto query = result.get_future();
    std::thread([path, options, result = std::move(result)]() mutable {
      result.set_value(listOutputs({path, std::nullopt}, options));
    }).detach();
    if (c.peer == Peer::hangsUp) {
      UniqueFd accepted(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
      ASSERT_TRUE(accepted.valid());
    }
    // Far past the deadline: only a query that ignores it runs into this.
    ASSERT_EQ(query.wait_for(std::chrono::seconds(20)), std::future_status::ready)
        << "the query hangs";
    const auto listed = query.get();
    ASSERT_FALSE(listed.ok());
    const std::string& text = listed.error().localizedDescription;
    EXPECT_EQ(text.rfind(c.expectedStart + path, 0), 0u) << text;
    EXPECT_EQ(text, c.expectedStart + path + c.expectedEnd);
  }
}

}  // namespace
}  // namespace talvenor::testing
