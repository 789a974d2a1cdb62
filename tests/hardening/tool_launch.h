#pragma once

// Ways to start the tool that ChildProcess alone does not give: another kind of standard output,
// a file-size limit, or a parent of its own that a test can kill. Each goes through /bin/sh,
// which sets things up and then execs the tool, so the process the test sees is the tool.

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace talvenor::hardening {

struct Command {
  std::string program;
  std::vector<std::string> arguments;
};

// The tool with standard output closed.
Command withOutputClosed(const Command& tool);
// The tool with standard output open on /dev/null for reading only.
Command withOutputReadOnly(const Command& tool);
// The tool limited to files of `bytes` bytes, with SIGXFSZ ignored, so a write past the limit
// fails with EFBIG instead of killing it.
Command withFileSizeLimit(const Command& tool, std::uint64_t bytes);
// The tool as the child of a shell that waits for it; kill the shell to orphan the tool, which
// keeps the shell's standard output and error (the ChildProcess pipes).
Command underAParent(const Command& tool);

// The first child of `parent`, once it has one that runs `program`; nullopt at the deadline.
std::optional<pid_t> childRunning(pid_t parent, const std::string& program,
                                  testing::Clock::duration timeout);

// What descriptor 1 of `pid` is, while `pid` runs `program` (after its exec) and has one open
// for writing.
std::optional<std::string> writableDescriptorOneOf(pid_t pid, const std::string& program);

// While it lives, this process adopts its orphaned descendants, so a test can wait for a tool
// whose parent it killed.
class AdoptingOrphans {
 public:
  AdoptingOrphans();
  ~AdoptingOrphans();
  AdoptingOrphans(const AdoptingOrphans&) = delete;
  AdoptingOrphans& operator=(const AdoptingOrphans&) = delete;

  // Waits for an adopted `pid` to end; nullopt at the deadline (then it is killed and reaped).
  std::optional<testing::ExitState> waitFor(pid_t pid, testing::Clock::duration timeout);
};

}  // namespace talvenor::hardening
