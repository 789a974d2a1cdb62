#include "process/startup.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "base/no_destructor.h"
#include "output/frame_writer.h"
#include "output/packed_frame.h"
#include "process/fail.h"

namespace talvenor {
namespace {

// True when process 1 has adopted this process. Linux keeps no record of the first parent, and
// a real parent can be process 1 itself (an application run as a container's first process),
// so the parent identifier alone proves nothing. Sessions tell the two apart: a child shares
// its parent's session unless it called setsid, which makes it the session's leader. So a
// process under process 1, in another session than process 1's and not leading its own, was
// forked by some other process that has since gone. Process 1 of a container belongs to a
// session led from outside, which getsid reports as 0 there; its own children report 0 too.
// Not caught: an orphan that leads its own session, one from a parent in process 1's session,
// and adoption by a subreaper; the watchdog sees only a parent that leaves later.
bool adoptedByProcessOne(pid_t parent) {
  if (parent != 1) return false;
  const pid_t session = getsid(0);
  const pid_t firstSession = getsid(1);
  return session >= 0 && firstSession >= 0 && session != firstSession && session != getpid();
}

// How long a quiet ending waits for the capture to let go; a stuck one is left to the exit.
constexpr std::chrono::seconds releaseLimit{2};

// Whether the reader has closed its end of standard output, while no frame is written to tell
// (a start still waiting): a pipe's writing end then reports POLLERR, a socket POLLHUP. A file
// or /dev/null reports neither.
bool outputClosed() {
  pollfd output{STDOUT_FILENO, 0, 0};
  return ::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0;
}

// The ending of a parent gone or a closed pipe: status 0 and no line, once the capture has let
// go of what it holds outside the process (the portal's session, and with it the dialog).
[[noreturn]] void endQuietly() {
  endProcessAfter(
      0,
      [capture = processGlobals().capture] {
        if (capture) capture->stop();
      },
      releaseLimit);
}

void watchParent() {
  // Any process that adopted the tool counts as a different parent, not only process 1.
  const ProcessGlobals& globals = processGlobals();
  if (globals.parentGoneAtSpawn || getppid() != globals.parentPID || outputClosed()) {
    endQuietly();
  }
}

void runCaptureStart(std::uint32_t displayID, std::int64_t fps) {
  std::shared_ptr<ScreenCapture> capture = processGlobals().capture;
  capture->start(displayID, fps, [capture](const base::Status& started) {
    if (!started.ok()) fail(std::string(startFailedPrefix) + started.error().localizedDescription);
  });
}

}  // namespace

ProcessGlobals& processGlobals() {
  static base::NoDestructor<ProcessGlobals> globals;
  return *globals;
}

void recordParent() {
  ProcessGlobals& globals = processGlobals();
  globals.parentPID = getppid();
  globals.parentGoneAtSpawn = adoptedByProcessOne(globals.parentPID);
}

void runCapture(const CaptureRequest& request, platform::CaptureService& service) {
  // A closed output pipe becomes EPIPE for the writer instead of killing the process.
  std::signal(SIGPIPE, SIG_IGN);
  output::growStandardOutputPipe(output::packedFrameSize(request.width, request.height));
  ProcessGlobals& globals = processGlobals();
  // A parent gone before the watchdog is armed ends the tool here, not a second later or never.
  watchParent();

  // Before the watchdog, which lets it go at a quiet ending.
  globals.capture = std::make_shared<ScreenCapture>(request.width, request.height, service,
                                                    ProcessEndings{fail, endProcess});
  platform::Queue& utility = platform::globalQueue(platform::QualityOfService::utility);
  globals.parentWatch = std::make_unique<platform::TimerSource>(utility);
  globals.parentWatch->schedule(
      platform::dispatchTimeFromNow(1.0),
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(1.0)),
      /*leeway=*/std::chrono::nanoseconds(0));
  globals.parentWatch->setEventHandler(watchParent);
  globals.parentWatch->resume();

  utility.async(
      [displayID = request.displayID, fps = request.fps] { runCaptureStart(displayID, fps); });
  platform::dispatchMain();
}

}  // namespace talvenor
