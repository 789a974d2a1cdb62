#pragma once

// Pictures made into pooled '420v' frames, the same way on every backend: a picture in one of
// the 32-bit RGB orders, turned upright where it arrives turned, mirrored or upside down,
// converted by the shared converter into a pool buffer; where the backend knows what changed, a
// buffer that holds an earlier frame gets only the rows it has missed since it was filled.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/result.h"
#include "frames/frame_converter.h"
#include "frames/orientation.h"
#include "frames/pixel_buffer_pool.h"
#include "frames/pixel_order.h"
#include "frames/row_set.h"

namespace talvenor::platform::frames {

// What a backend hands over: the upright picture of the maker's size turned by `orientation`,
// in the maker's order, stored row r at pixels + r * stride.
struct Picture {
  const std::uint8_t* pixels = nullptr;
  std::size_t stride = 0;
  Orientation orientation = Orientation::normal;
};

class FrameMaker {
  struct Key {
    explicit Key() = default;
  };

 public:
  // For pictures of width x height upright in `order`, into frames of outputWidth x outputHeight:
  // the size of the buffers of the pool given to makeFrame. An error when the converter cannot be
  // made for these sizes.
  static base::Result<std::unique_ptr<FrameMaker>> create(int width, int height, ByteOrder order,
                                                          int outputWidth, int outputHeight,
                                                          FrameConverterOptions options = {});

  FrameMaker(Key, int width, int height, ByteOrder order, int outputWidth, int outputHeight,
             std::unique_ptr<FrameConverter> converter);
  FrameMaker(const FrameMaker&) = delete;
  FrameMaker& operator=(const FrameMaker&) = delete;

  // A new picture. `changed`: what differs from the picture before, in the stored picture's
  // pixels; null when unknown, and taken as everything when the orientation is not the last
  // picture's. The maker reads `picture.pixels` when it makes the frame: they must stay
  // unchanged until the next picture or until makeFrame has made a frame of it. A picture the
  // converter cannot read as it is (another order, turned) is turned upright a band at a time
  // into a small buffer of the maker's own as it is converted, never copied whole.
  void pictureChanged(const Picture& picture, const Damage* changed);

  // Whether a buffer holding an earlier frame is given only the rows it missed (the converter's
  // paths of one fixed ratio), so that a backend gains by reading only the rows that changed.
  bool updatesRows() const { return converter_->convertsRowSpans(); }

  // Whether a picture has arrived that no frame has been made of.
  bool hasNewPicture() const { return hasNewPicture_; }

  // Makes the newest picture into a frame in a buffer of `pool`; null while every buffer is
  // held (the picture stays new), when there is no new picture, or when the pool's buffers are
  // not of the output size. Every call of one maker gives the same pool. `convertedRows`, when set,
  // has the source rows converted added.
  std::shared_ptr<Nv12PixelBuffer> makeFrame(PixelBufferPool& pool,
                                             std::uint64_t* convertedRows = nullptr);
  // The same into `buffer`, taken from `pool` by a backend that reads a picture only once it
  // knows a buffer is free for its frame; null as above, `buffer` going back to the pool.
  std::shared_ptr<Nv12PixelBuffer> makeFrame(PixelBufferPool& pool,
                                             std::shared_ptr<Nv12PixelBuffer> buffer,
                                             std::uint64_t* convertedRows = nullptr);

 private:
  // Converts the whole picture (`stale` null) or the rows of `stale`; the rows converted.
  std::uint64_t convertInto(Nv12PixelBuffer& buffer, const RowSet* stale);
  // Upright rows [first, first + count) of a newest picture the converter cannot read as it is,
  // turned into band_ and converted (convertRows where `span`, else convertBand), the stored
  // bytes of the next band, rows [first + count, nextEnd), asked for meanwhile.
  void convertTurned(int first, int count, int nextEnd, bool span, std::uint8_t* luma,
                     std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride);

  int width_;
  int height_;
  std::size_t outputWidth_;
  std::size_t outputHeight_;
  ByteOrder order_;
  std::unique_ptr<FrameConverter> converter_;
  Picture newest_;  // the newest picture, as it arrived
  bool hasPicture_ = false;
  bool hasNewPicture_ = false;
  // Upright rows of a picture the converter cannot read as it is, as B, G, R, X, a band at a
  // time, few enough to stay in the cache between the turn and the conversion: rowBandRows_ of
  // them where its rows are stored rows, turnedBandRows_ where they are stored columns.
  int rowBandRows_ = 0;
  int turnedBandRows_ = 0;
  std::vector<std::uint8_t> band_;
  const PixelBufferPool* pool_ = nullptr;  // the pool the buffers below come from
  // Rows each pool buffer holding an earlier frame has missed since it was filled.
  std::vector<std::pair<const PixelBuffer*, RowSet>> staleRows_;
};

}  // namespace talvenor::platform::frames
