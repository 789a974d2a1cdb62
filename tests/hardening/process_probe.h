#pragma once

// What a running process holds, read from /proc: the figures a soak watches for growth.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

namespace talvenor::hardening {

struct Holdings {
  std::size_t residentBytes = 0;
  std::size_t openDescriptors = 0;
  std::size_t sharedMappings = 0;   // MAP_SHARED mappings: shared-memory segments among them
  std::size_t systemVSegments = 0;  // System V segments the process created or last attached
};

// Nullopt once the process has gone.
std::optional<Holdings> holdingsOf(pid_t pid);

std::string describe(const Holdings& holdings);

// Appends `line` to the file named by TALVENOR_HARDENING_FIGURES, when set, and to standard
// output, so the hardening script can gather what the tests measured.
void recordFigure(const std::string& line);

}  // namespace talvenor::hardening
