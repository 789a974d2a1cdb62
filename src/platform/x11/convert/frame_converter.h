#pragma once

// Turns captured BGRX pictures into '420v' frames: ITU-R BT.709, video range (Y 16..235, Cb and
// Cr 16..240, 128 for no colour).
//
// Byte order in memory: BGRX is B, G, R, X per pixel (X ignored); NV12 is a luma plane of one byte
// per pixel, then a plane of Cb, Cr byte pairs, one pair per 2x2 block of pixels. Strides are in
// bytes and may be larger than a row; nothing outside width x height (or its chroma) is touched.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/error.h"

namespace talvenor::platform::x11 {

// Same-size conversion with the best vector unit of the CPU. width and height even; each
// chroma pair is the exact formula applied to the average colour of its 2x2 block, rounded to
// nearest. Source and destination must not overlap.
void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height);

// The same fixed-point formula one pixel at a time; gives exactly the bytes of
// convertBgrxToNv12. For tests and rows narrower than one vector, and the fallback on CPUs
// without a vector unit in builds whose fallback target is scalar (GCC 12).
void convertBgrxToNv12Reference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height);

// A rectangle of an output picture, in pixels.
struct Rectangle {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rectangle&, const Rectangle&) = default;
};

// Where a source picture goes in an output: scaled to fit with its aspect ratio kept, centred.
// Position and size are even, so each 2x2 chroma block is wholly picture or wholly bars; one
// side fills the output, the other is within a pixel of the exact aspect ratio, and the bars on
// opposite sides differ by at most 2 pixels. Sizes positive, output sizes even.
Rectangle fitRectangle(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight);

struct FrameConverterOptions {
  // Threads that scaling runs on: 1 scales on the calling thread, more use swscale's own slice
  // threads, 0 lets swscale take one per CPU. Unscaled conversion runs on the calling thread.
  int scalerThreads = 1;
};

class FrameConverter;

// Exactly one of the two is set.
struct [[nodiscard]] FrameConverterOrError {
  std::unique_ptr<FrameConverter> converter;
  std::optional<Error> error;
};

// Converts BGRX sources of one size, odd sizes included, into NV12 frames of one even size.
// When the fitted picture has the source's size the conversion is convertBgrxToNv12 (exact,
// never shifted); otherwise swscale scales it (area averaging, full chroma input). The rest of
// the frame is video-range black (Y 16, Cb and Cr 128). Not for use on two threads at once.
class FrameConverter {
  struct Key {
    explicit Key() = default;
  };

 public:
  // An error when a size is out of range (source 1..32767, output even 2..8192), scalerThreads
  // is negative, or swscale cannot be set up for these sizes.
  static FrameConverterOrError create(int sourceWidth, int sourceHeight, int outputWidth,
                                      int outputHeight, FrameConverterOptions options = {});

  FrameConverter(Key, int sourceWidth, int sourceHeight, int outputWidth, int outputHeight);
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  // bgrx holds sourceHeight rows of sourceWidth pixels; luma and chroma one output frame.
  // Every byte of the output frame is written.
  void convert(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
               std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride);

  Rectangle picture() const { return picture_; }
  // False when frames go through convertBgrxToNv12 unscaled.
  bool scales() const { return scaler_ != nullptr; }

 private:
  class Scaler;

  void fillBars(std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                std::size_t chromaStride) const;

  int outputWidth_;
  int outputHeight_;
  Rectangle picture_;
  std::unique_ptr<Scaler> scaler_;  // null when unscaled
};

}  // namespace talvenor::platform::x11
