#pragma once

// Writing frames to standard output: the write-all loop and what its failures mean.

#include <poll.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <span>
#include <utility>

namespace talvenor::output {

enum class WriteOutcome {
  written,     // every byte went out, once and in order
  readerGone,  // the reading end of the pipe is closed (EPIPE)
  failed,      // any other error, or a write that reported zero bytes
};

// Writes all of `bytes` to `fd` with `write`, a callable shaped like write(2) that reports
// errors through errno: short writes continue from the first unwritten byte, EINTR repeats the
// call at once. An empty range makes no call. A descriptor set non-blocking answers EAGAIN when
// the pipe is full: that is no failure, so `poll`, a callable shaped like poll(2), waits until
// it can take more (EINTR waits again), and the same frame goes on from the first unwritten
// byte. An error or hang-up that the wait reports is left to the next write to name.
template <class WriteCall, class PollCall>
[[nodiscard]] WriteOutcome writeAll(int fd, std::span<const std::uint8_t> bytes, WriteCall&& write,
                                    PollCall&& poll) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd writable{fd, POLLOUT, 0};
      int ready;
      while ((ready = poll(&writable, nfds_t{1}, -1)) < 0 && errno == EINTR) {
      }
      if (ready < 0) return WriteOutcome::failed;
    } else if (n < 0 && errno == EPIPE) {
      return WriteOutcome::readerGone;
    } else {
      // A zero-byte write sets no errno of its own; a stalled output is a failure.
      return WriteOutcome::failed;
    }
  }
  return WriteOutcome::written;
}

// The same, waiting with poll(2) itself.
template <class WriteCall>
[[nodiscard]] WriteOutcome writeAll(int fd, std::span<const std::uint8_t> bytes,
                                    WriteCall&& write) {
  return writeAll(fd, bytes, std::forward<WriteCall>(write), ::poll);
}

// When standard output is a pipe, grows it towards one frame of `frameBytes` (at most 1 MiB,
// the unprivileged limit): fewer, larger writes cost the writer less. Smaller frames keep the
// kernel's 64 KiB, so a slow reader never has more than about a frame queued. Failure is
// harmless and ignored.
void growStandardOutputPipe(std::int64_t frameBytes);

// Writes one frame whole to standard output with write(2); what ending a failed write calls for
// is the caller's.
[[nodiscard]] WriteOutcome writeFrameToStandardOutput(std::span<const std::uint8_t> frame);

}  // namespace talvenor::output
