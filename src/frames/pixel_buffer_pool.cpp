/*
 * Hands out two-plane pixel buffers from a pool that reuses memory instead of allocating for each
 * frame. acquire takes a free buffer or makes one while the capacity allows, and wraps it in a
 * shared_ptr whose deleter puts it back on the free list. The list and its mutex sit in a state
 * object shared by the pool and those deleters. Each buffer counts its locks with atomics, and its
 * plane addresses can be read through the base interface only while a count is above zero.
 */
#include "frames/pixel_buffer_pool.h"

#include <cstdlib>
#include <utility>

namespace talvenor::platform::frames {
namespace {

constexpr std::size_t rowAlignment = 64;

// Integer division drops the remainder: 1918 to a multiple of 64 is 1981 / 64 = 30, times 64 =
// 1920, while 1920 stays 1920.
std::size_t roundUp(std::size_t value, std::size_t multiple) {
  return (value + multiple - 1) / multiple * multiple;
}

// Invalid when the memory cannot be had.
AlignedAllocation allocatePlane(std::size_t size) {
  // std::aligned_alloc wants a size that is a multiple of the alignment, hence the rounding.
  return AlignedAllocation(
      static_cast<std::uint8_t*>(std::aligned_alloc(rowAlignment, roundUp(size, rowAlignment))));
}

std::atomic<int>* counterFor(LockFlags flags, std::atomic<int>& readOnly,
                             std::atomic<int>& readWrite) {
  switch (flags) {
    case LockFlags::readOnly:
      return &readOnly;
    case LockFlags::none:
      return &readWrite;
  }
  return nullptr;
}

}  // namespace

void AlignedAllocationTraits::free(std::uint8_t* memory) noexcept { std::free(memory); }

std::unique_ptr<Nv12PixelBuffer> Nv12PixelBuffer::create(std::size_t width, std::size_t height) {
  const std::size_t stride = roundUp(width, rowAlignment);
  AlignedAllocation luma = allocatePlane(stride * height);
  // Chroma has half the rows but the same stride, since each pair of pixels shares two chroma
  // bytes.
  AlignedAllocation chroma = allocatePlane(stride * (height / 2));
  if (!luma.valid() || !chroma.valid()) return nullptr;
  return std::make_unique<Nv12PixelBuffer>(Key{}, width, height, stride, std::move(luma),
                                           std::move(chroma));
}

Nv12PixelBuffer::Nv12PixelBuffer(Key, std::size_t width, std::size_t height, std::size_t stride,
                                 AlignedAllocation luma, AlignedAllocation chroma)
    : width_(width),
      height_(height),
      stride_(stride),
      luma_(std::move(luma)),
      chroma_(std::move(chroma)) {}

ReturnCode Nv12PixelBuffer::lockBaseAddress(LockFlags flags) {
  std::atomic<int>* counter = counterFor(flags, readOnlyLocks_, readWriteLocks_);
  if (!counter) return returnInvalidArgument;
  counter->fetch_add(1, std::memory_order_acq_rel);
  // Unlocking leaves this flag set, so the producer still learns of a write lock that has since
  // ended; only takeLockedForWriting resets it.
  if (counter == &readWriteLocks_) lockedForWriting_.store(true, std::memory_order_release);
  return returnSuccess;
}

ReturnCode Nv12PixelBuffer::unlockBaseAddress(LockFlags flags) {
  std::atomic<int>* counter = counterFor(flags, readOnlyLocks_, readWriteLocks_);
  if (!counter) return returnInvalidArgument;
  int locks = counter->load(std::memory_order_acquire);
  do {
    // A failed exchange reloads `locks`, so this check runs again on the fresh count, which
    // therefore never drops below zero.
    if (locks == 0) return returnError;
  } while (!counter->compare_exchange_weak(locks, locks - 1, std::memory_order_acq_rel));
  return returnSuccess;
}

void Nv12PixelBuffer::clearLocks() {
  readOnlyLocks_.store(0, std::memory_order_release);
  readWriteLocks_.store(0, std::memory_order_release);
}

const std::uint8_t* Nv12PixelBuffer::baseAddressOfPlane(std::size_t plane) const {
  const bool locked = readOnlyLocks_.load(std::memory_order_acquire) > 0 ||
                      readWriteLocks_.load(std::memory_order_acquire) > 0;
  if (!locked) return nullptr;
  if (plane == 0) return luma_.get();
  if (plane == 1) return chroma_.get();
  return nullptr;
}

std::size_t Nv12PixelBuffer::bytesPerRowOfPlane(std::size_t plane) const {
  return plane < 2 ? stride_ : 0;
}

std::size_t Nv12PixelBuffer::heightOfPlane(std::size_t plane) const {
  if (plane == 0) return height_;
  if (plane == 1) return height_ / 2;
  return 0;
}

PixelBufferPool::PixelBufferPool(std::size_t width, std::size_t height, std::size_t capacity)
    : width_(width), height_(height), capacity_(capacity), state_(std::make_shared<State>()) {
  // Returning a buffer must not allocate: it runs in a deleter, which cannot fail.
  state_->free.reserve(capacity);
}

PixelBufferPool::~PixelBufferPool() = default;

std::shared_ptr<Nv12PixelBuffer> PixelBufferPool::acquire() {
  std::unique_ptr<Nv12PixelBuffer> buffer;
  {
    const std::lock_guard lock(state_->mutex);
    if (!state_->free.empty()) {
      // The buffer returned last goes out first.
      buffer = std::move(state_->free.back());
      state_->free.pop_back();
    }
  }
  if (!buffer) {
    if (made_ == capacity_) return nullptr;
    buffer = Nv12PixelBuffer::create(width_, height_);
    if (!buffer) return nullptr;
    // Counted only once the buffer exists, so a failed allocation uses up no capacity. made_ is
    // outside the mutex: calls to acquire must not overlap.
    ++made_;
  }
  buffer->clearLocks();  // whatever an earlier holder left locked is not this holder's
  // The last holder's release puts the buffer back, even after the pool itself is gone.
  auto putBack = [state = state_](Nv12PixelBuffer* released) {
    std::unique_ptr<Nv12PixelBuffer> owned(released);
    const std::lock_guard lock(state->mutex);
    // Stays within the reserved space, as no more than capacity_ buffers are ever made.
    state->free.push_back(std::move(owned));
  };
  return {buffer.release(), std::move(putBack)};
}

}  // namespace talvenor::platform::frames
