#pragma once

// A pixel buffer whose planes sit against inaccessible pages and are readable only while the
// buffer is locked, so a read outside a plane, or outside a lock, ends the run with a fault.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "platform/pixel_buffer.h"

namespace talvenor::fuzzing {

// `size` bytes mapped between two inaccessible pages, flush against the one after them
// (`flushAtEnd`) or against the one before them. Created unreadable.
class GuardedMemory {
 public:
  GuardedMemory(std::size_t size, bool flushAtEnd);
  ~GuardedMemory();
  GuardedMemory(GuardedMemory&& other) noexcept;
  GuardedMemory& operator=(GuardedMemory&&) = delete;
  GuardedMemory(const GuardedMemory&) = delete;
  GuardedMemory& operator=(const GuardedMemory&) = delete;

  std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  // Read-only, or no access at all; the bytes are kept either way.
  void setReadable(bool readable);
  // Readable and writable, for filling the plane before it is handed out.
  void setWritable();

 private:
  std::uint8_t* mapping_ = nullptr;
  std::size_t mappingSize_ = 0;
  std::uint8_t* usable_ = nullptr;  // the pages between the guards
  std::size_t usableSize_ = 0;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

struct GuardedPlane {
  GuardedMemory memory;
  std::size_t bytesPerRow = 0;
  std::size_t height = 0;
  bool hasAddress = true;
};

class GuardedPixelBuffer final : public platform::PixelBuffer {
 public:
  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::uint32_t pixelFormatType() const override { return pixelFormat_; }
  std::size_t planeCount() const override { return planeCount_; }
  platform::ReturnCode lockBaseAddress(platform::LockFlags flags) override;
  platform::ReturnCode unlockBaseAddress(platform::LockFlags flags) override;
  const std::uint8_t* baseAddressOfPlane(std::size_t plane) const override;
  std::size_t bytesPerRowOfPlane(std::size_t plane) const override;
  std::size_t heightOfPlane(std::size_t plane) const override;

  std::size_t width_ = 0;
  std::size_t height_ = 0;
  std::uint32_t pixelFormat_ = platform::pixelFormat420v;
  std::size_t planeCount_ = 2;
  platform::ReturnCode lockResult = platform::returnSuccess;
  std::vector<GuardedPlane> planes;

  int lockCalls = 0;
  int unlockCalls = 0;
  bool everLockedOtherThanReadOnly = false;
  bool everUnlockedOtherThanReadOnly = false;
  bool unlockedWhileNotLocked = false;

 private:
  bool locked_ = false;
};

}  // namespace talvenor::fuzzing
