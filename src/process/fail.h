#pragma once

#include <chrono>
#include <functional>
#include <string_view>

namespace talvenor {

// The first call of each entry point, before any library has run. A standard descriptor the
// parent left closed is held on /dev/null for reading only, so the next descriptor opened never
// takes its number and writes to it still fail. The original standard error then moves to a
// private close-on-exec descriptor that only `fail` writes to, and descriptor 2 becomes
// /dev/null for writing: whatever libraries print there never reaches the parent, whose
// standard error carries the tool's one report and nothing else.
void takeStandardDescriptors();

// The one fatal report: writes `message` and one line feed to the original standard error in a
// single write, then exits with status 1. If it cannot be written, it still exits with 1.
[[noreturn]] void fail(std::string_view message);

// Ends the process with `status` and no message (version line written, parent gone, reader gone,
// output failed).
[[noreturn]] void endProcess(int status);

// The same, once `release` has returned or `limit` has passed, whichever comes first: for an
// ending that first lets go of what the tool holds outside the process (a portal's session,
// whose dialog would stay on the screen). Endings raised meanwhile wait, as below.
[[noreturn]] void endProcessAfter(int status, std::function<void()> release,
                                  std::chrono::milliseconds limit);

// All three calls serialise endings raised at once on different threads: the first one writes its
// own message and status; any later caller waits for the process to end and never writes.

}  // namespace talvenor
