/*
 * Measures a process from outside by parsing text under /proc and counting directory entries, then
 * turns the figures into a line of text and records such lines. Each helper opens its own /proc
 * source, so one snapshot is gathered over several reads and isn't atomic. A process that ends
 * between two of them yields no snapshot rather than a partial one.
 */
#include "process_probe.h"

#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>

namespace talvenor::hardening {
namespace {

std::optional<std::size_t> residentBytesOf(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // The number is in kB after padding, which stoull skips, stopping at the unit: "VmRSS:   2048
    // kB" gives 2048 * 1024 = 2097152 bytes. A zombie has no such line and falls through to
    // nullopt.
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return std::nullopt;
}

std::optional<std::size_t> descriptorsOf(pid_t pid) {
  const std::unique_ptr<DIR, int (*)(DIR*)> dir(
      opendir(("/proc/" + std::to_string(pid) + "/fd").c_str()), closedir);
  if (!dir) return std::nullopt;
  std::size_t count = 0;
  while (const dirent* entry = readdir(dir.get())) {
    // Skips the "." and ".." entries, which are not descriptors.
    if (entry->d_name[0] != '.') ++count;
  }
  return count;
}

std::optional<std::size_t> sharedMappingsOf(pid_t pid) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  if (!maps) return std::nullopt;
  std::size_t count = 0;
  std::string range, permissions, rest;
  while (maps >> range >> permissions && std::getline(maps, rest)) {
    // The fourth permission character is 's' for a shared mapping and 'p' for a private one, so
    // "rw-s" counts and "rw-p" does not.
    if (permissions.size() == 4 && permissions[3] == 's') ++count;
  }
  return count;
}

std::size_t systemVSegmentsOf(pid_t pid) {
  // Columns: key shmid perms size cpid lpid ...
  std::ifstream table("/proc/sysvipc/shm");
  std::string line;
  std::getline(table, line);  // the heading
  std::size_t count = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    long long key = 0, id = 0, permissions = 0, size = 0, creator = 0, lastAttacher = 0;
    if (fields >> key >> id >> permissions >> size >> creator >> lastAttacher &&
        (creator == pid || lastAttacher == pid)) {
      ++count;
    }
  }
  return count;
}

}  // namespace

std::optional<Holdings> holdingsOf(pid_t pid) {
  const auto resident = residentBytesOf(pid);
  const auto descriptors = descriptorsOf(pid);
  const auto shared = sharedMappingsOf(pid);
  if (!resident || !descriptors || !shared) return std::nullopt;
  // The System V count has no failure result: an unreadable table counts as zero.
  return Holdings{*resident, *descriptors, *shared, systemVSegmentsOf(pid)};
}

std::string describe(const Holdings& holdings) {
  std::ostringstream out;
  out << "resident " << holdings.residentBytes / 1024 << " KiB, " << holdings.openDescriptors
      << " descriptors, " << holdings.sharedMappings << " shared mappings, "
      << holdings.systemVSegments << " System V segments";
  return out.str();
}

void recordFigure(const std::string& line) {
  std::cout << "[ figure ] " << line << std::endl;
  if (const char* path = std::getenv("TALVENOR_HARDENING_FIGURES")) {
    std::ofstream(path, std::ios::app) << line << '\n';
  }
}

}  // namespace talvenor::hardening
