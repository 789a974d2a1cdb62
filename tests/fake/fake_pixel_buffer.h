#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/pixel_buffer.h"

namespace talvenor::testing {

// Byte of each plane at (column, row) in the buffers that nv12() makes. Padding past the row's
// used bytes holds paddingByte, so a packer that copies padding shows it.
std::uint8_t lumaByte(std::size_t column, std::size_t row);
std::uint8_t chromaByte(std::size_t column, std::size_t row);
inline constexpr std::uint8_t paddingByte = 0xEE;

struct FakePlane {
  std::vector<std::uint8_t> bytes;
  std::size_t bytesPerRow = 0;
  std::size_t height = 0;
  bool hasAddress = true;
};

// A pixel buffer of any shape, counting its lock and unlock calls.
class FakePixelBuffer final : public platform::PixelBuffer {
 public:
  // '420v' with both planes filled from lumaByte and chromaByte; rows `lumaStride` and
  // `chromaStride` bytes apart (at least `width`).
  static std::shared_ptr<FakePixelBuffer> nv12(std::size_t width, std::size_t height,
                                               std::size_t lumaStride, std::size_t chromaStride);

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
  std::vector<FakePlane> planes;

  int lockCalls = 0;
  int unlockCalls = 0;
  bool lockedReadOnly = false;    // the flags of the last lock
  bool unlockedReadOnly = false;  // the flags of the last unlock
};

}  // namespace talvenor::testing
