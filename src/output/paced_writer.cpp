/*
 * Maps the write loop's outcome to a plain return or an exit status.
 */
#include "output/paced_writer.h"

#include <unistd.h>

#include "process/fail.h"

namespace talvenor::output {

void writeFrameToStandardOutput(std::span<const std::uint8_t> frame) {
  switch (writeAll(STDOUT_FILENO, frame, ::write)) {
    case WriteOutcome::written:
      return;
    // EPIPE gets here only if SIGPIPE is ignored, blocked or handled.
    case WriteOutcome::readerGone:
      endProcess(0);
    case WriteOutcome::failed:
      endProcess(1);
  }
}

}  // namespace talvenor::output
