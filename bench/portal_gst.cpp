// talvenor-portal-gst: GStreamer's pipewiresrc on a screen cast of the desktop portal, as a peer
// of talvenor-screen-capture in the bench. pipewiresrc reads a node through a PipeWire remote the
// portal opened, and cannot ask the portal itself: a child of this process opens the session
// (with a restore token, so no dialog) and hands the remote and the node over; this process then
// becomes gst-launch-1.0 with the remote inherited, so that its process id is GStreamer's own (what
// the bench measures), while the child keeps the session open until gst-launch-1.0 ends, since
// the portal ends the stream with the session.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backends/wayland/portal/screen_cast_portal.h"
#include "base/scoped_handle.h"

namespace {

namespace portal = talvenor::platform::portal;
using talvenor::base::UniqueFd;

constexpr char kUsage[] =
    "usage: talvenor-portal-gst TOKEN [ELEMENT...]\n"
    "  Opens a screen cast of the desktop portal on $DBUS_SESSION_BUS_ADDRESS with the restore\n"
    "  token TOKEN, then runs, as this same process,\n"
    "    gst-launch-1.0 -q pipewiresrc fd=<the portal's PipeWire remote> path=<node> ELEMENT...\n"
    "  A child keeps the portal's session until gst-launch-1.0 ends, and ends gst-launch-1.0\n"
    "  (SIGTERM) when the portal closes the session first.\n";

[[noreturn]] void fail(const std::string& message) {
  std::fprintf(stderr, "talvenor-portal-gst: %s\n", message.c_str());
  std::exit(1);
}

// What the session's keeper sends: the node, or an error, with the remote as SCM_RIGHTS.
struct Handover {
  std::uint32_t node = 0;
  char error[512] = {};
};

bool sendHandover(int channel, const Handover& handover, int fd) {
  iovec data{const_cast<Handover*>(&handover), sizeof handover};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  if (fd >= 0) {
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    cmsghdr* header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof fd);
  }
  return ::sendmsg(channel, &message, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof handover);
}

// The keeper's handover: the node and the remote, or exits with the keeper's error.
std::pair<std::uint32_t, UniqueFd> receiveHandover(int channel) {
  Handover handover;
  iovec data{&handover, sizeof handover};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr message{};
  message.msg_iov = &data;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  ssize_t got = 0;
  do {
    got = ::recvmsg(channel, &message, MSG_CMSG_CLOEXEC | MSG_WAITALL);
  } while (got < 0 && errno == EINTR);
  UniqueFd remote;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level == SOL_SOCKET && header->cmsg_type == SCM_RIGHTS) {
      int fd = -1;
      std::memcpy(&fd, CMSG_DATA(header), sizeof fd);
      remote.reset(fd);
    }
  }
  if (got != static_cast<ssize_t>(sizeof handover)) fail("the portal's session ended at start");
  handover.error[sizeof handover.error - 1] = '\0';
  if (handover.error[0] != '\0') fail(handover.error);
  if (!remote.valid()) fail("the portal's session handed over no PipeWire remote");
  return {handover.node, std::move(remote)};
}

// The child: opens and starts the session, hands the remote over, then keeps the session until
// the other end of `channel` (held by gst-launch-1.0) closes.
int keepSession(const std::string& token, UniqueFd channel) {
  // The stream goes through gst-launch-1.0 alone: a pipe reader must see its end when it ends.
  if (const UniqueFd null(::open("/dev/null", O_WRONLY | O_CLOEXEC)); null.valid()) {
    ::dup2(null.get(), STDOUT_FILENO);
  }
  Handover handover;
  const auto refuse = [&](const std::string& why) {
    std::snprintf(handover.error, sizeof handover.error, "%s", why.c_str());
    sendHandover(channel.get(), handover, -1);
    return 1;
  };
  const std::atomic<bool> stop{false};
  auto created = portal::ScreenCastSession::create({&stop, -1});
  if (!created.ok()) return refuse(created.error().localizedDescription);
  std::unique_ptr<portal::ScreenCastSession> session = std::move(created).value();
  auto stream = session->start(token);
  if (!stream.ok()) return refuse(stream.error().localizedDescription);
  auto remote = session->openPipeWireRemote();
  if (!remote.ok()) return refuse(remote.error().localizedDescription);
  handover.node = stream->node;
  if (!sendHandover(channel.get(), handover, remote->get())) return 1;
  remote->reset();

  for (;;) {
    pollfd fds[2] = {{channel.get(), POLLIN, 0}, {session->busFd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return 1;
    // Nothing more is sent on the channel: readable means closed.
    if (fds[0].revents != 0) return 0;
    const auto processed = session->processMessages();
    if (!processed.ok() || session->closed()) {
      std::fprintf(stderr, "talvenor-portal-gst: %s\n",
                   processed.ok() ? "the portal closed the screen-cast session"
                                  : processed.error().localizedDescription.c_str());
      ::kill(::getppid(), SIGTERM);
      return 1;
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argv[1][0] == '-') {
    const bool help =
        argc >= 2 && (std::string_view(argv[1]) == "-h" || std::string_view(argv[1]) == "--help");
    std::fputs(kUsage, help ? stdout : stderr);
    return help ? 0 : 2;
  }
  const std::string token = argv[1];

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    fail(std::string("socketpair: ") + std::strerror(errno));
  }
  UniqueFd ours(pair[0]);
  UniqueFd keepers(pair[1]);
  const pid_t parent = ::getpid();
  const pid_t keeper = ::fork();
  if (keeper < 0) fail(std::string("fork: ") + std::strerror(errno));
  if (keeper == 0) {
    // Gone with gst-launch-1.0 (this same process after exec) even while the portal is still
    // being asked, say for a dialog nobody answers: the portal closes a session whose
    // connection ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) std::_Exit(0);
    ours.reset();
    std::exit(keepSession(token, std::move(keepers)));
  }
  keepers.reset();
  auto [node, remote] = receiveHandover(ours.get());

  // gst-launch-1.0 inherits the remote, and the channel, whose end tells the keeper to go.
  ::fcntl(remote.get(), F_SETFD, 0);
  ::fcntl(ours.get(), F_SETFD, 0);
  std::vector<std::string> arguments{"gst-launch-1.0", "-q", "pipewiresrc",
                                     "fd=" + std::to_string(remote.get()),
                                     "path=" + std::to_string(node)};
  arguments.insert(arguments.end(), argv + 2, argv + argc);
  std::vector<char*> launch;
  launch.reserve(arguments.size() + 1);
  for (std::string& argument : arguments) launch.push_back(argument.data());
  launch.push_back(nullptr);
  ::execvp(launch[0], launch.data());
  fail(std::string("cannot run gst-launch-1.0: ") + std::strerror(errno));
}
