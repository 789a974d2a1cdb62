/*
 * Sends whole frames to standard output through the shared write loop, and can enlarge the pipe to
 * suit their size.
 */
#include "output/frame_writer.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace talvenor::output {

void growStandardOutputPipe(std::int64_t frameBytes) {
  constexpr std::int64_t defaultPipeBytes = std::int64_t{64} * 1024;
  constexpr std::int64_t unprivilegedLimit = std::int64_t{1024} * 1024;
  if (frameBytes <= defaultPipeBytes) return;
  // A 3,000,000-byte frame asks for 1,048,576; the cap also keeps the cast within int.
  const auto size = static_cast<int>(std::min(frameBytes, unprivilegedLimit));
  [[maybe_unused]] const int ignored = fcntl(STDOUT_FILENO, F_SETPIPE_SZ, size);
}

WriteOutcome writeFrameToStandardOutput(std::span<const std::uint8_t> frame) {
  return writeAll(STDOUT_FILENO, frame, ::write);
}

}  // namespace talvenor::output
