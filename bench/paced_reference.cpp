// The floor of a comparison: writes ready-made NV12 frames to standard output on an exact clock
// and does nothing else. Its frames go through the same pipe into the same reader as a capture
// tool's, so its frame intervals show how much jitter the machine, the pipe and the reader add
// on their own.
//
// usage: talvenor-paced-reference WIDTH HEIGHT FPS

#include <signal.h>
#include <time.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "output/frame_writer.h"

namespace {

int positive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (*text == '\0' || *end != '\0' || value <= 0 || value > 16384) return 0;
  return static_cast<int>(value);
}

}  // namespace

int main(int argc, char** argv) {
  const int width = argc == 4 ? positive(argv[1]) : 0;
  const int height = argc == 4 ? positive(argv[2]) : 0;
  const int fps = argc == 4 ? positive(argv[3]) : 0;
  if (!width || !height || !fps || width % 2 || height % 2) {
    std::fprintf(stderr, "usage: talvenor-paced-reference WIDTH HEIGHT FPS (even sizes)\n");
    return 2;
  }
  const std::size_t size = std::size_t{static_cast<std::size_t>(width)} * height * 3 / 2;
  // The capture tool's own pipe set-up and write path, so both pay the same round trips; the
  // reader going away ends it with status 0.
  signal(SIGPIPE, SIG_IGN);
  talvenor::output::growStandardOutputPipe(static_cast<std::int64_t>(size));
  // Two different frames, so a reader that skips repeats does its full work on each.
  std::vector<std::vector<std::uint8_t>> frames(2, std::vector<std::uint8_t>(size, 128));
  for (std::size_t i = 0; i < size * 2 / 3; ++i) {
    frames[0][i] = static_cast<std::uint8_t>(16 + i % 200);
    frames[1][i] = static_cast<std::uint8_t>(235 - i % 200);
  }
  const long period = 1'000'000'000L / fps;
  timespec next{};
  clock_gettime(CLOCK_MONOTONIC, &next);
  for (std::uint64_t tick = 0;; ++tick) {
    using talvenor::output::WriteOutcome;
    const WriteOutcome outcome = talvenor::output::writeFrameToStandardOutput(frames[tick % 2]);
    if (outcome != WriteOutcome::written) return outcome == WriteOutcome::readerGone ? 0 : 1;
    next.tv_nsec += period;
    if (next.tv_nsec >= 1'000'000'000L) {
      next.tv_nsec -= 1'000'000'000L;
      ++next.tv_sec;
    }
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr) == EINTR) {
    }
  }
}
