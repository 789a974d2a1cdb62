/*
 * Backs each plane with its own anonymous mapping, reserved with no access, and then switches only
 * the middle pages between no access, reading and writing. Locking the pixel buffer opens the
 * planes for reading and unlocking closes them, while counters and sticky flags record how the
 * caller used both calls. Planes have to be filled before the lock, which takes write access away.
 * A failing system call aborts the run.
 */
#include "guarded_pixel_buffer.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace talvenor::fuzzing {
namespace {

std::size_t pageSize() {
  static const auto size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

[[noreturn]] void systemFailed(const char* call) {
  std::perror(call);
  std::abort();
}

}  // namespace

GuardedMemory::GuardedMemory(std::size_t size, bool flushAtEnd) : size_(size) {
  const std::size_t page = pageSize();
  // Protection works on whole pages, so the size is rounded up. With 4096-byte pages, 5000 bytes
  // take 8192 usable and 16384 mapped; flush at the end, data starts 3192 bytes in and the byte
  // after the last one is the guard's first.
  usableSize_ = (size + page - 1) / page * page;
  mappingSize_ = usableSize_ + 2 * page;
  void* mapping = mmap(nullptr, mappingSize_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) systemFailed("mmap");
  mapping_ = static_cast<std::uint8_t*>(mapping);
  usable_ = mapping_ + page;
  data_ = flushAtEnd ? usable_ + (usableSize_ - size) : usable_;
}

GuardedMemory::~GuardedMemory() {
  if (mapping_) munmap(mapping_, mappingSize_);
}

// Clearing mapping_ is enough to prevent a second munmap, as the destructor tests nothing else.
// The source keeps its old addresses and is fit only for destruction.
GuardedMemory::GuardedMemory(GuardedMemory&& other) noexcept
    : mapping_(std::exchange(other.mapping_, nullptr)),
      mappingSize_(other.mappingSize_),
      usable_(other.usable_),
      usableSize_(other.usableSize_),
      data_(other.data_),
      size_(other.size_) {}

void GuardedMemory::setReadable(bool readable) {
  if (usableSize_ == 0) return;
  if (mprotect(usable_, usableSize_, readable ? PROT_READ : PROT_NONE) != 0) {
    systemFailed("mprotect");
  }
}

void GuardedMemory::setWritable() {
  if (usableSize_ == 0) return;
  if (mprotect(usable_, usableSize_, PROT_READ | PROT_WRITE) != 0) systemFailed("mprotect");
}

platform::ReturnCode GuardedPixelBuffer::lockBaseAddress(platform::LockFlags flags) {
  ++lockCalls;
  if (flags != platform::LockFlags::readOnly) everLockedOtherThanReadOnly = true;
  // The call is already recorded here; a refused lock leaves the planes and locked_ as they were.
  if (lockResult != platform::returnSuccess) return lockResult;
  locked_ = true;
  for (GuardedPlane& plane : planes) plane.memory.setReadable(true);
  return platform::returnSuccess;
}

platform::ReturnCode GuardedPixelBuffer::unlockBaseAddress(platform::LockFlags flags) {
  ++unlockCalls;
  if (flags != platform::LockFlags::readOnly) everUnlockedOtherThanReadOnly = true;
  if (!locked_) unlockedWhileNotLocked = true;
  // Locks do not nest: one unlock closes the planes however many locks came before it.
  locked_ = false;
  for (GuardedPlane& plane : planes) plane.memory.setReadable(false);
  return platform::returnSuccess;
}

const std::uint8_t* GuardedPixelBuffer::baseAddressOfPlane(std::size_t plane) const {
  if (plane >= planes.size() || !planes[plane].hasAddress) return nullptr;
  return planes[plane].memory.data();
}

std::size_t GuardedPixelBuffer::bytesPerRowOfPlane(std::size_t plane) const {
  return plane < planes.size() ? planes[plane].bytesPerRow : 0;
}

std::size_t GuardedPixelBuffer::heightOfPlane(std::size_t plane) const {
  return plane < planes.size() ? planes[plane].height : 0;
}

}  // namespace talvenor::fuzzing
