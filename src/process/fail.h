#pragma once

#include <string_view>

namespace talvenor {

// The one fatal report: writes `message` and one line feed to standard error in a single write,
// then exits with status 1. If standard error cannot be written, it still exits with 1.
[[noreturn]] void fail(std::string_view message);

// Ends the process with `status` and no message (version line written, parent gone, reader gone,
// output failed).
[[noreturn]] void endProcess(int status);

// Both calls serialise endings raised at once on different threads: the first one writes its own
// message and status; any later caller waits for the process to end and never writes.

}  // namespace talvenor
