// talvenor-example-parent: a parent application of talvenor-screen-capture, small enough to copy.
//
// usage: talvenor-example-parent [--display ID] [--size WxH] [--fps 30|60] [--frames N]
//                                [--png FILE] [--tool PATH] [--lister PATH]
//
// Without --display it runs talvenor-list-displays and captures the primary display (or the first
// listed); --display passes a saved choice to the tool as it is, and the tool says whether that
// display is still there. It reads the stream frame by frame (exactly width * height * 3 / 2
// bytes each) and keeps the newest frame. A PNG of the newest frame goes to FILE (frame.png
// unless told) on SIGUSR1, and after the Nth frame with --frames N, which then stops the capture.
// SIGINT and SIGTERM stop it too. Stopping closes the pipe, which the tool takes as the end.
//
// Every way the capture ends becomes one line for the user on standard error and a status:
//   0  stopped as asked              3  the screen cannot be captured (permission, no server)
//   1  this program's own failure    4  the capture stopped (server gone, monitor unplugged)
//   2  the monitor is not available  5  screen sharing interrupted
//                                    6  the capture service sent frames the tool cannot use
// Progress goes to standard output: "capturing ...", "first frame", "wrote FILE (frame N)".

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "frame_png.h"

extern char** environ;

namespace {

enum Status {
  kStopped = 0,
  kOwnFailure = 1,
  kMonitorMissing = 2,
  kNoAccess = 3,
  kCaptureStopped = 4,
  kInterrupted = 5,
  kServiceFault = 6,
};

struct Outcome {
  Status status;
  std::string message;
};

[[noreturn]] void finish(const Outcome& outcome) {
  std::fflush(stdout);
  std::fprintf(stderr, "talvenor-example-parent: %s\n", outcome.message.c_str());
  std::exit(outcome.status);
}

// ---- Children: the lister and the tool, each with its standard output and error on pipes.

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset() {
    if (fd_ >= 0) ::close(fd_);  // never retried: the descriptor is gone either way
    fd_ = -1;
  }

 private:
  int fd_;
};

struct Child {
  pid_t pid = -1;
  Fd out;
  Fd err;
};

// Starts `argv[0]` (searched in PATH when it has no slash); nullopt with errno set on failure.
std::optional<Child> spawn(const std::vector<std::string>& argv) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd outRead(outPipe[0]), outWrite(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::nullopt;
  Fd errRead(errPipe[0]), errWrite(errPipe[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies; the originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, outWrite.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errWrite.get(), STDERR_FILENO);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed) {
    errno = failed;
    return std::nullopt;
  }
  return Child{pid, std::move(outRead), std::move(errRead)};
}

struct Ended {
  bool exited = false;  // else killed by `signal`
  int code = 0;
  int signal = 0;
};

Ended waitFor(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) == -1 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status), 0};
  return {false, 0, WTERMSIG(status)};
}

// Reads what is there without blocking; false at the end of the stream.
bool drainInto(Fd& fd, std::string& text, std::size_t limit) {
  char chunk[512];
  const ssize_t got = ::read(fd.get(), chunk, sizeof chunk);
  if (got > 0) {
    text.append(chunk,
                std::min(static_cast<std::size_t>(got), limit - std::min(limit, text.size())));
    return true;
  }
  if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
  fd.reset();
  return false;
}

// The tool's one line on standard error, without its line feed.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// ---- Picking a display.

struct Display {
  std::string id;
  std::string geometry;
  std::string name;
  bool primary = false;
};

std::vector<Display> listDisplays(const std::string& lister) {
  std::optional<Child> child = spawn({lister});
  if (!child) {
    finish({kOwnFailure, "cannot start " + lister + ": " + std::strerror(errno)});
  }
  std::string out, err;
  pollfd fds[2] = {{child->out.get(), POLLIN, 0}, {child->err.get(), POLLIN, 0}};
  while (child->out.get() >= 0 || child->err.get() >= 0) {
    fds[0].fd = child->out.get();
    fds[1].fd = child->err.get();
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) break;
    if (fds[0].revents) drainInto(child->out, out, 1 << 20);
    if (fds[1].revents) drainInto(child->err, err, 4096);
  }
  const Ended ended = waitFor(child->pid);
  if (!ended.exited || ended.code != 0) {
    // The lister's line says which display server could not be reached, and why.
    finish({kNoAccess, "cannot list the displays: " +
                           (err.empty() ? std::string("the lister failed") : firstLine(err))});
  }
  // "<displayID> <width>x<height>+<x>+<y> <name>[ primary]" a line.
  std::vector<Display> displays;
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t end = out.find('\n', at);
    const std::string line = out.substr(at, end == std::string::npos ? end : end - at);
    at = end == std::string::npos ? out.size() : end + 1;
    char id[32], geometry[64], name[128], primary[16] = "";
    if (std::sscanf(line.c_str(), "%31s %63s %127s %15s", id, geometry, name, primary) >= 3) {
      displays.push_back({id, geometry, name, std::strcmp(primary, "primary") == 0});
    }
  }
  return displays;
}

// ---- Signals, turned into bytes on a pipe the main loop polls.

int signalPipe[2] = {-1, -1};

void onSignal(int number) {
  const int saved = errno;
  const char byte = number == SIGUSR1 ? 'p' : 's';  // a picture, or stop
  [[maybe_unused]] const ssize_t ignored = ::write(signalPipe[1], &byte, 1);
  errno = saved;
}

void catchSignals() {
  if (::pipe2(signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    finish({kOwnFailure, std::string("cannot make a pipe: ") + std::strerror(errno)});
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int number : {SIGUSR1, SIGINT, SIGTERM}) ::sigaction(number, &action, nullptr);
}

// ---- Turning the tool's ending into an outcome for the user: the tool's endings table.

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

Outcome outcomeOf(const Ended& ended, const std::string& errText, bool stopAsked,
                  unsigned long long frames) {
  const std::string line = firstLine(errText);
  if (!ended.exited) {
    return {kOwnFailure, "the capture tool was killed by signal " + std::to_string(ended.signal) +
                             " (" + strsignal(ended.signal) + ")"};
  }
  if (ended.code == 0) {
    if (stopAsked)
      return {kStopped, "capture stopped as asked after " + std::to_string(frames) + " frames"};
    return {kOwnFailure,
            "the capture tool ended on its own, which it does only when its parent "
            "has gone or its pipe is closed"};
  }
  if (line.empty()) {
    return {kOwnFailure, "the capture tool could not write its frames to this program"};
  }
  if (line == "Invalid screen capture arguments.") {
    return {kOwnFailure, "the capture tool refused this program's arguments"};
  }
  if (line == "The selected monitor is no longer available.") {
    return {kMonitorMissing,
            "that monitor is not available any more; choose another one "
            "(talvenor-list-displays lists them)"};
  }
  const std::string permission = "Allow Talvenor screen recording in System Settings, then retry. ";
  if (startsWith(line, permission)) {
    // On Linux this prefix also comes when the display server is missing or unreachable; the
    // description after it says which.
    return {kNoAccess, "the screen cannot be captured: " + line.substr(permission.size()) +
                           " (check that the display server runs and allows screen capture)"};
  }
  const std::string stopped = "Screen capture stopped: ";
  if (startsWith(line, stopped)) {
    return {kCaptureStopped, "the capture stopped after " + std::to_string(frames) +
                                 " frames: " + line.substr(stopped.size())};
  }
  if (line == "Screen sharing was interrupted. Captured footage is preserved.") {
    return {kInterrupted, "screen sharing was interrupted; the " + std::to_string(frames) +
                              " frames so far are kept"};
  }
  if (line == "Screen sharing returned an unsupported frame status." ||
      line == "Screen capture returned an unexpected frame format. Choose the monitor again." ||
      line == "Screen capture returned invalid plane dimensions.") {
    return {kServiceFault, "the capture service sent frames the tool cannot use (" + line +
                               "); choose the monitor again"};
  }
  return {kOwnFailure, "the capture tool failed: " + line};
}

// ---- The capture.

struct Options {
  std::optional<std::string> display;
  int width = 1280;
  int height = 720;
  int fps = 30;
  unsigned long long frames = 0;  // 0: until stopped
  std::string png = "frame.png";
  std::string tool = "talvenor-screen-capture";
  std::optional<std::string> lister;  // beside the tool unless told
};

[[noreturn]] void usage(const std::string& problem) {
  finish({kOwnFailure,
          problem + "\nusage: talvenor-example-parent [--display ID] [--size WxH] "
                    "[--fps 30|60] [--frames N] [--png FILE] [--tool PATH] [--lister PATH]"});
}

Options parseOptions(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) usage("missing value after " + option);
    const std::string value = argv[++i];
    char* end = nullptr;
    if (option == "--display") {
      options.display = value;
    } else if (option == "--size") {
      if (std::sscanf(value.c_str(), "%dx%d", &options.width, &options.height) != 2) {
        usage("--size takes WIDTHxHEIGHT");
      }
    } else if (option == "--fps") {
      options.fps = static_cast<int>(std::strtol(value.c_str(), &end, 10));
    } else if (option == "--frames") {
      options.frames = std::strtoull(value.c_str(), &end, 10);
    } else if (option == "--png") {
      options.png = value;
    } else if (option == "--tool") {
      options.tool = value;
    } else if (option == "--lister") {
      options.lister = value;
    } else {
      usage("unknown option " + option);
    }
    if (end && *end) usage(option + " takes a number");
  }
  // The tool refuses other sizes itself; this keeps a mistyped size from asking for a huge buffer.
  if (options.width < 2 || options.width > 8192 || options.height < 2 || options.height > 8192) {
    usage("--size takes sizes from 2x2 to 8192x8192");
  }
  if (!options.lister) {
    const std::size_t slash = options.tool.rfind('/');
    options.lister = slash == std::string::npos
                         ? "talvenor-list-displays"
                         : options.tool.substr(0, slash + 1) + "talvenor-list-displays";
  }
  return options;
}

void savePng(const std::vector<std::uint8_t>& frame, unsigned long long number,
             const Options& options) {
  if (number == 0) {
    std::printf("no frame yet, no picture written\n");
  } else if (frame_png::writeNv12AsPng(frame.data(), options.width, options.height, options.png)) {
    std::printf("wrote %s (frame %llu)\n", options.png.c_str(), number);
  } else {
    std::printf("could not write %s: %s\n", options.png.c_str(), std::strerror(errno));
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const Options options = parseOptions(argc, argv);
  catchSignals();

  std::string displayID;
  if (options.display) {
    displayID = *options.display;
  } else {
    const std::vector<Display> displays = listDisplays(*options.lister);
    if (displays.empty()) finish({kMonitorMissing, "the display server has no monitor to capture"});
    const Display* chosen = &displays[0];
    for (const Display& display : displays) {
      if (display.primary) chosen = &display;
    }
    displayID = chosen->id;
    std::printf("display %s: %s %s%s\n", chosen->id.c_str(), chosen->geometry.c_str(),
                chosen->name.c_str(), chosen->primary ? " primary" : "");
  }

  std::optional<Child> tool =
      spawn({options.tool, displayID, std::to_string(options.fps), std::to_string(options.width),
             std::to_string(options.height)});
  if (!tool) {
    finish({kOwnFailure, "cannot start " + options.tool + ": " + std::strerror(errno)});
  }
  std::printf("capturing display %s at %dx%d, %d fps\n", displayID.c_str(), options.width,
              options.height, options.fps);
  std::fflush(stdout);

  // The stream has no header: a frame is exactly this many bytes, the next one follows.
  const std::size_t frameBytes = static_cast<std::size_t>(options.width) * options.height * 3 / 2;
  std::vector<std::uint8_t> filling(frameBytes), newest(frameBytes);
  std::size_t filled = 0;
  unsigned long long frames = 0;
  std::string errText;
  bool stopAsked = false;

  while (tool->out.get() >= 0 || tool->err.get() >= 0) {
    pollfd fds[3] = {
        {tool->out.get(), POLLIN, 0}, {tool->err.get(), POLLIN, 0}, {signalPipe[0], POLLIN, 0}};
    // Once the pipe is closed the tool ends at its next frame; one that does not is ended here.
    const int ready = ::poll(fds, 3, stopAsked ? 5000 : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      finish({kOwnFailure, std::string("poll failed: ") + std::strerror(errno)});
    }
    if (ready == 0) {
      ::kill(tool->pid, SIGKILL);
      tool->err.reset();
      continue;
    }
    if (fds[2].revents & POLLIN) {
      char byte;
      while (::read(signalPipe[0], &byte, 1) == 1) {
        if (byte == 'p') savePng(newest, frames, options);
        if (byte == 's' && tool->out.get() >= 0) {
          stopAsked = true;
          tool->out.reset();
        }
      }
    }
    if (fds[0].revents && tool->out.get() >= 0) {
      const ssize_t got = ::read(tool->out.get(), filling.data() + filled, frameBytes - filled);
      if (got > 0) {
        filled += static_cast<std::size_t>(got);
        if (filled == frameBytes) {
          newest.swap(filling);
          filled = 0;
          if (++frames == 1) {
            std::printf("first frame\n");
            std::fflush(stdout);
          }
          if (frames == options.frames) {
            savePng(newest, frames, options);
            stopAsked = true;
            tool->out.reset();  // the tool ends quietly when its reader closes the pipe
          }
        }
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        tool->out.reset();  // the tool has ended; its standard error says why
      }
    }
    if (fds[1].revents && tool->err.get() >= 0) drainInto(tool->err, errText, 4096);
  }

  const Ended ended = waitFor(tool->pid);
  finish(outcomeOf(ended, errText, stopAsked, frames));
}
