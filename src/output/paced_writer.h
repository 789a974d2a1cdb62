#pragma once

// Writing frames to standard output: the write-all loop and what its failures mean.

#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace talvenor::output {

enum class WriteOutcome {
  written,     // every byte went out, once and in order
  readerGone,  // the reading end of the pipe is closed (EPIPE)
  failed,      // any other error, or a write that reported zero bytes
};

// Writes all of `bytes` to `fd` with `write`, a callable shaped like write(2) that reports
// errors through errno: short writes continue from the first unwritten byte, EINTR repeats the
// call at once. An empty range makes no call.
template <class WriteCall>
[[nodiscard]] WriteOutcome writeAll(int fd, std::span<const std::uint8_t> bytes,
                                    WriteCall&& write) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && errno == EPIPE) {
      return WriteOutcome::readerGone;
    } else {
      // A zero-byte write sets no errno of its own; a stalled output is a failure.
      return WriteOutcome::failed;
    }
  }
  return WriteOutcome::written;
}

// When standard output is a pipe, grows it towards one frame of `frameBytes` (at most 1 MiB,
// the unprivileged limit): fewer, larger writes cost the writer less. Smaller frames keep the
// kernel's 64 KiB, so a slow reader never has more than about a frame queued. Failure is
// harmless and ignored.
void growStandardOutputPipe(std::int64_t frameBytes);

// Writes one frame whole to standard output with write(2). When the write fails the process
// ends here, without a message: status 0 when the reader went away, 1 otherwise.
void writeFrameToStandardOutput(std::span<const std::uint8_t> frame);

}  // namespace talvenor::output
