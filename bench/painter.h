#pragma once

// What the bench's two painters of the moving picture share (talvenor-moving-picture on X11,
// talvenor-wayland-picture on Wayland): the colour bars, the clock, the stop on a signal and
// the report of their own CPU use. Header-only: each painter is one program.

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>

namespace talvenor::bench {

// Period of the colour bars and their step per frame, in pixels. With the three channels a third
// of a period apart, no pixel keeps its colour over a step of 7, so consecutive frames differ
// everywhere; the picture repeats every 256 frames.
inline constexpr int kBarPeriod = 256;
inline constexpr int kBarStep = 7;

// One level of a triangle wave over the bar period, 0 to 255 and back.
inline std::uint32_t triangle(int t) {
  t %= kBarPeriod;
  const int half = kBarPeriod / 2;
  return static_cast<std::uint32_t>((t < half ? t : kBarPeriod - t) * 255 / half);
}

struct FileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

inline std::int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

inline volatile std::sig_atomic_t stopRequested = 0;

// Without SA_RESTART, so a sleep or poll returns at once with EINTR.
inline void installStopHandlers() {
  struct sigaction action {};
  action.sa_handler = [](int) { stopRequested = 1; };
  sigemptyset(&action.sa_mask);
  for (const int signal : {SIGINT, SIGTERM}) sigaction(signal, &action, nullptr);
}

// Each paint as "<counter> <CLOCK_MONOTONIC ns>", a line each, for a reader of the capture to
// measure latency; nothing without a path. A log that cannot be opened ends `program`.
class PaintLog {
 public:
  PaintLog(const char* program, const std::string& path) {
    if (path.empty()) return;
    file_.reset(std::fopen(path.c_str(), "a"));
    if (!file_) {
      std::fprintf(stderr, "%s: cannot open %s: %s\n", program, path.c_str(), std::strerror(errno));
      std::exit(1);
    }
    // A reader may look at the log while this process still runs.
    std::setvbuf(file_.get(), nullptr, _IOLBF, 0);
  }

  void add(std::uint64_t counter, std::int64_t paintedNs) {
    if (!file_) return;
    std::fprintf(file_.get(), "%llu %lld\n", static_cast<unsigned long long>(counter),
                 static_cast<long long>(paintedNs));
  }

 private:
  File file_;
};

struct RunStats {
  std::uint64_t frames = 0;
  std::uint64_t lateTicks = 0;  // ticks dropped because a paint (or the compositor) overran
};

// The line compare.sh reads: frames, rate, late ticks and CPU since `startNs`.
inline void reportCpu(const char* program, const RunStats& stats, std::int64_t startNs) {
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const double wall = static_cast<double>(monotonicNs() - startNs) / 1e9;
  const double user = seconds(usage.ru_utime);
  const double system = seconds(usage.ru_stime);
  std::fprintf(stderr,
               "%s: frames=%llu wall_s=%.3f fps=%.2f late_ticks=%llu cpu_user_s=%.3f "
               "cpu_system_s=%.3f cpu_per_s=%.4f\n",
               program, static_cast<unsigned long long>(stats.frames), wall,
               wall > 0 ? static_cast<double>(stats.frames) / wall : 0.0,
               static_cast<unsigned long long>(stats.lateTicks), user, system,
               wall > 0 ? (user + system) / wall : 0.0);
}

}  // namespace talvenor::bench
