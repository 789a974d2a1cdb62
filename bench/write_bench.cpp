// Writing a 1920x1080 frame into a pipe whose reader discards, through the tool's write-all
// loop and through a bare write(2) loop of the same bytes, with the kernel's default pipe size
// and with the pipe grown to 1 MiB.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "output/frame_writer.h"

namespace {

constexpr std::size_t kFrameBytes = 3'110'400;

// A pipe drained by a thread of its own for the life of the object.
class DiscardingPipe {
 public:
  // `capacity` 0 keeps the kernel's default (64 KiB).
  explicit DiscardingPipe(int capacity) {
    if (pipe(fds_) != 0) std::abort();
    if (capacity > 0 && fcntl(fds_[1], F_SETPIPE_SZ, capacity) < 0) std::abort();
    reader_ = std::thread([fd = fds_[0]] {
      std::vector<char> sink(1 << 20);
      while (read(fd, sink.data(), sink.size()) > 0) {
      }
    });
  }
  ~DiscardingPipe() {
    close(fds_[1]);
    reader_.join();
    close(fds_[0]);
  }
  int writeEnd() const { return fds_[1]; }

 private:
  int fds_[2];
  std::thread reader_;
};

void BM_WriteAll(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x42);
  DiscardingPipe pipe(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (talvenor::output::writeAll(pipe.writeEnd(), frame, ::write) !=
        talvenor::output::WriteOutcome::written) {
      state.SkipWithError("write failed");
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

void BM_BareWriteLoop(benchmark::State& state) {
  const std::vector<std::uint8_t> frame(kFrameBytes, 0x42);
  DiscardingPipe pipe(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    std::size_t done = 0;
    while (done < frame.size()) {
      const ssize_t n = write(pipe.writeEnd(), frame.data() + done, frame.size() - done);
      if (n <= 0) {
        state.SkipWithError("write failed");
        break;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kFrameBytes));
}

BENCHMARK(BM_WriteAll)->Arg(0)->Arg(1 << 20)->UseRealTime();
BENCHMARK(BM_BareWriteLoop)->Arg(0)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
