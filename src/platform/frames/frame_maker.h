#pragma once

// Pictures made into pooled '420v' frames, the same way on every backend: a picture in one of
// the 32-bit RGB orders, turned the right way up where it arrives upside down, converted by the
// shared converter into a pool buffer; where the backend knows which rows changed, a buffer that
// holds an earlier frame gets only the rows it has missed since it was filled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "platform/frames/frame_converter.h"
#include "platform/frames/pixel_buffer_pool.h"
#include "platform/frames/pixel_order.h"
#include "platform/frames/row_set.h"
#include "platform/result.h"

namespace talvenor::platform::frames {

// What a backend hands over: `pixels` holds `height` rows of `width` pixels in `order`, row y at
// pixels + y * stride (bottom row first when `inverted`).
struct Picture {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  bool inverted = false;
};

class FrameMaker {
  struct Key {
    explicit Key() = default;
  };

 public:
  // For pictures of width x height in `order`, into frames of outputWidth x outputHeight: the
  // size of the buffers of the pool given to makeFrame. An error when the converter cannot be
  // made for these sizes.
  static Result<std::unique_ptr<FrameMaker>> create(int width, int height, ByteOrder order,
                                                    int outputWidth, int outputHeight);

  FrameMaker(Key, int width, int height, ByteOrder order, int outputWidth, int outputHeight,
             std::unique_ptr<FrameConverter> converter);
  FrameMaker(const FrameMaker&) = delete;
  FrameMaker& operator=(const FrameMaker&) = delete;

  // A new picture. `changed`: the rows that differ from the picture before, in the picture's
  // rows as they arrive (top first unless inverted); null when unknown (the whole picture).
  // Where the converter can read the picture as it is, it keeps pointing at `picture.pixels`,
  // which must then stay unchanged until the next picture or until makeFrame has made a frame
  // of it; otherwise the changed rows are reordered into a picture of its own at once.
  void pictureChanged(const Picture& picture, const RowSet* changed);

  // Whether a picture has arrived that no frame has been made of.
  bool hasNewPicture() const { return hasNewPicture_; }

  // Makes the newest picture into a frame in a buffer of `pool`; null while every buffer is
  // held (the picture stays new), when there is no new picture, or when the pool's buffers are
  // not of the output size. Every call of one maker gives the same pool. `convertedRows`, when set,
  // has the source rows converted added.
  std::shared_ptr<Nv12PixelBuffer> makeFrame(PixelBufferPool& pool,
                                             std::uint64_t* convertedRows = nullptr);

 private:
  // Converts the whole picture (`stale` null) or the rows of `stale`; the rows converted.
  std::uint64_t convertInto(Nv12PixelBuffer& buffer, const RowSet* stale);

  int width_;
  int height_;
  std::size_t outputWidth_;
  std::size_t outputHeight_;
  ByteOrder order_;
  std::unique_ptr<FrameConverter> converter_;
  // The newest picture as B, G, R, X the right way up, where the converter cannot read it as
  // it arrives; `keptCurrent_` while it holds the newest picture in full.
  std::vector<std::uint8_t> kept_;
  bool keptCurrent_ = false;
  const std::uint8_t* source_ = nullptr;  // the newest picture as the converter reads it
  std::size_t sourceStride_ = 0;
  bool hasNewPicture_ = false;
  const PixelBufferPool* pool_ = nullptr;  // the pool the buffers below come from
  // Rows each pool buffer holding an earlier frame has missed since it was filled.
  std::vector<std::pair<const PixelBuffer*, RowSet>> staleRows_;
};

}  // namespace talvenor::platform::frames
