#pragma once

// '420v' pixel buffers in a fixed-size pool, laid out as the platform lays out its own: a luma
// plane whose rows are the width rounded up to 64 bytes, and the chroma plane in an allocation
// of its own with its own stride.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/scoped_handle.h"
#include "platform/pixel_buffer.h"

namespace talvenor::platform::frames {

// Return codes of the lock calls, the platform's values.
inline constexpr ReturnCode returnError = -6660;
inline constexpr ReturnCode returnInvalidArgument = -6661;

// Memory from std::aligned_alloc, which std::free gives back.
struct AlignedAllocationTraits {
  static std::uint8_t* invalidValue() noexcept { return nullptr; }
  static void free(std::uint8_t* memory) noexcept;
};
using AlignedAllocation = base::ScopedHandle<std::uint8_t*, AlignedAllocationTraits>;

class Nv12PixelBuffer final : public PixelBuffer {
  struct Key {
    explicit Key() = default;
  };

 public:
  // Null when the memory cannot be had. width and height even, at least 2.
  static std::unique_ptr<Nv12PixelBuffer> create(std::size_t width, std::size_t height);
  Nv12PixelBuffer(Key, std::size_t width, std::size_t height, std::size_t stride,
                  AlignedAllocation luma, AlignedAllocation chroma);

  std::size_t width() const override { return width_; }
  std::size_t height() const override { return height_; }
  std::uint32_t pixelFormatType() const override { return pixelFormat420v; }
  std::size_t planeCount() const override { return 2; }

  // Read-only and read-write locks both succeed and are counted; an unlock must match a lock
  // of the same kind.
  ReturnCode lockBaseAddress(LockFlags flags) override;
  ReturnCode unlockBaseAddress(LockFlags flags) override;

  // nullptr while the buffer is not locked.
  const std::uint8_t* baseAddressOfPlane(std::size_t plane) const override;
  std::size_t bytesPerRowOfPlane(std::size_t plane) const override;
  std::size_t heightOfPlane(std::size_t plane) const override;

  // For the producer, which fills the planes while it alone holds the buffer.
  std::uint8_t* lumaForWriting() { return luma_.get(); }
  std::uint8_t* chromaForWriting() { return chroma_.get(); }
  void clearLocks();
  // Whether a holder has locked it for writing since the last call: what it holds may then no
  // longer be the frame the producer made.
  bool takeLockedForWriting() {
    return lockedForWriting_.exchange(false, std::memory_order_acq_rel);
  }

 private:
  std::size_t width_;
  std::size_t height_;
  std::size_t stride_;  // of both planes
  AlignedAllocation luma_;
  AlignedAllocation chroma_;
  std::atomic<int> readOnlyLocks_{0};
  std::atomic<int> readWriteLocks_{0};
  std::atomic<bool> lockedForWriting_{false};
};

// Up to `capacity` buffers of one size, made as they are first needed. A buffer handed out
// comes back when its last holder lets go; the pool's state lives as long as any buffer does.
class PixelBufferPool {
 public:
  PixelBufferPool(std::size_t width, std::size_t height, std::size_t capacity);
  ~PixelBufferPool();
  PixelBufferPool(const PixelBufferPool&) = delete;
  PixelBufferPool& operator=(const PixelBufferPool&) = delete;

  // A free buffer, or null when all `capacity` buffers are held (or memory ran out).
  std::shared_ptr<Nv12PixelBuffer> acquire();

 private:
  struct State {
    std::mutex mutex;
    std::vector<std::unique_ptr<Nv12PixelBuffer>> free;
  };
  std::size_t width_;
  std::size_t height_;
  std::size_t capacity_;
  std::size_t made_ = 0;
  std::shared_ptr<State> state_;
};

}  // namespace talvenor::platform::frames
