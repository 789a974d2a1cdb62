/*
 * Builds in-memory pixel buffers whose bytes follow from plane, column and row, so a test can work
 * out the packed frame without reading the planes. nv12() fills the planes, and the accessors then
 * report what each plane's record says, which a test may alter in between. Locking and unlocking
 * count calls and note flags, but addresses are handed out whether or not a lock is held.
 */
#include "fake/fake_pixel_buffer.h"

namespace talvenor::testing {

std::uint8_t lumaByte(std::size_t column, std::size_t row) {
  return static_cast<std::uint8_t>((column * 7 + row * 13 + 1) % 251);
}

std::uint8_t chromaByte(std::size_t column, std::size_t row) {
  return static_cast<std::uint8_t>((column * 5 + row * 11 + 3) % 241);
}

std::shared_ptr<FakePixelBuffer> FakePixelBuffer::nv12(std::size_t width, std::size_t height,
                                                       std::size_t lumaStride,
                                                       std::size_t chromaStride) {
  auto buffer = std::make_shared<FakePixelBuffer>();
  buffer->width_ = width;
  buffer->height_ = height;
  // Starts with padding everywhere, then overwrites the first `used` bytes of each row, so `used`
  // must not exceed `stride`. Width 6, stride 7 and 4 rows give 28 bytes, with padding at 6, 13,
  // 20 and 27.
  const auto fill = [](std::size_t used, std::size_t stride, std::size_t rows, auto byte) {
    FakePlane plane{std::vector<std::uint8_t>(stride * rows, paddingByte), stride, rows, true};
    for (std::size_t row = 0; row < rows; ++row) {
      for (std::size_t column = 0; column < used; ++column) {
        plane.bytes[row * stride + column] = byte(column, row);
      }
    }
    return plane;
  };
  buffer->planes.push_back(fill(width, lumaStride, height, lumaByte));
  buffer->planes.push_back(fill(width, chromaStride, height / 2, chromaByte));
  return buffer;
}

platform::ReturnCode FakePixelBuffer::lockBaseAddress(platform::LockFlags flags) {
  ++lockCalls;
  lockedReadOnly = flags == platform::LockFlags::readOnly;
  return lockResult;
}

platform::ReturnCode FakePixelBuffer::unlockBaseAddress(platform::LockFlags flags) {
  ++unlockCalls;
  unlockedReadOnly = flags == platform::LockFlags::readOnly;
  return platform::returnSuccess;
}

const std::uint8_t* FakePixelBuffer::baseAddressOfPlane(std::size_t plane) const {
  if (plane >= planes.size() || !planes[plane].hasAddress) return nullptr;
  return planes[plane].bytes.data();
}

std::size_t FakePixelBuffer::bytesPerRowOfPlane(std::size_t plane) const {
  return plane < planes.size() ? planes[plane].bytesPerRow : 0;
}

std::size_t FakePixelBuffer::heightOfPlane(std::size_t plane) const {
  return plane < planes.size() ? planes[plane].height : 0;
}

}  // namespace talvenor::testing
