#pragma once

#include <cstddef>
#include <cstdint>

namespace talvenor::platform {

// Pixel format '420v': an 8-bit luma plane, then one plane of interleaved Cb, Cr at half width
// and half height; video range.
inline constexpr std::uint32_t pixelFormat420v = 0x34323076;

enum class LockFlags : std::uint64_t { none = 0, readOnly = 1 };

using ReturnCode = std::int32_t;
inline constexpr ReturnCode returnSuccess = 0;

// A picture in planes. Plane memory may be read only between a successful lockBaseAddress and
// the matching unlockBaseAddress. Shared ownership is the hold on the buffer: a pooled buffer
// goes back to its pool when the last holder lets go.
class PixelBuffer {
 public:
  virtual ~PixelBuffer() = default;

  virtual std::size_t width() const = 0;
  virtual std::size_t height() const = 0;
  virtual std::uint32_t pixelFormatType() const = 0;
  virtual std::size_t planeCount() const = 0;

  // returnSuccess, or a nonzero code when the memory cannot be made readable.
  [[nodiscard]] virtual ReturnCode lockBaseAddress(LockFlags flags) = 0;
  virtual ReturnCode unlockBaseAddress(LockFlags flags) = 0;

  // nullptr when the plane has no memory (or does not exist).
  virtual const std::uint8_t* baseAddressOfPlane(std::size_t plane) const = 0;
  virtual std::size_t bytesPerRowOfPlane(std::size_t plane) const = 0;
  virtual std::size_t heightOfPlane(std::size_t plane) const = 0;
};

}  // namespace talvenor::platform
