#include "frames/frame_maker.h"

#include <algorithm>

namespace talvenor::platform::frames {

using base::Result;

Result<std::unique_ptr<FrameMaker>> FrameMaker::create(int width, int height, ByteOrder order,
                                                       int outputWidth, int outputHeight,
                                                       FrameConverterOptions options) {
  Result<std::unique_ptr<FrameConverter>> converter =
      FrameConverter::create(width, height, outputWidth, outputHeight, options);
  if (!converter.ok()) return std::move(converter).error();
  return std::make_unique<FrameMaker>(Key{}, width, height, order, outputWidth, outputHeight,
                                      std::move(converter).value());
}

namespace {

// A band read down the stored columns (the sides swapped) takes a run of each stored row: 16
// upright rows are a whole cache line of each. Taller bands leave less of the second-level cache
// to the band and the next one, which is asked for while this one is turned.
constexpr int turnedBandRows = 16;

int alignedUp(int rows, int alignment) { return (rows + alignment - 1) / alignment * alignment; }

}  // namespace

FrameMaker::FrameMaker(Key, int width, int height, ByteOrder order, int outputWidth,
                       int outputHeight, std::unique_ptr<FrameConverter> converter)
    : width_(width),
      height_(height),
      outputWidth_(static_cast<std::size_t>(outputWidth)),
      outputHeight_(static_cast<std::size_t>(outputHeight)),
      order_(order),
      converter_(std::move(converter)) {
  const int alignment = converter_->bandAlignment();
  // Along the stored rows, the rows of one step of the converter: turned in the first-level
  // cache and converted at once, the converter asking for the next band's stored rows as it
  // goes, as it does for a picture it reads as it is.
  const int alongRows = alignment;
  const int downColumns = alignedUp(turnedBandRows, alignment);
  rowBandRows_ = std::min(alongRows, height_);
  turnedBandRows_ = std::min(downColumns, height_);
}

void FrameMaker::pictureChanged(const Picture& picture, const Damage* changed) {
  RowSet upright;
  if (changed && hasPicture_ && picture.orientation == newest_.orientation) {
    upright = frames::uprightRows(picture.orientation, height_, *changed);
  } else {
    upright.add(RowSpan{0, height_});
  }
  for (auto& [buffer, rows] : staleRows_) rows.add(upright);
  newest_ = picture;
  hasPicture_ = true;
  hasNewPicture_ = true;
}

std::shared_ptr<Nv12PixelBuffer> FrameMaker::makeFrame(PixelBufferPool& pool,
                                                       std::uint64_t* convertedRows) {
  if (!hasNewPicture_) return nullptr;
  return makeFrame(pool, pool.acquire(), convertedRows);
}

std::shared_ptr<Nv12PixelBuffer> FrameMaker::makeFrame(PixelBufferPool& pool,
                                                       std::shared_ptr<Nv12PixelBuffer> buffer,
                                                       std::uint64_t* convertedRows) {
  if (!hasNewPicture_) return nullptr;
  if (&pool != pool_) {
    // What is known of buffers is known of one pool's.
    staleRows_.clear();
    pool_ = &pool;
  }
  if (!buffer) return nullptr;
  if (buffer->width() != outputWidth_ || buffer->height() != outputHeight_) return nullptr;

  const auto entry = std::find_if(staleRows_.begin(), staleRows_.end(),
                                  [&](const auto& held) { return held.first == buffer.get(); });
  // One a holder may have written into is converted whole, like one never filled.
  const bool written = buffer->takeLockedForWriting();
  const bool whole = entry == staleRows_.end() || written || !converter_->convertsRowSpans();
  const std::uint64_t rows = convertInto(*buffer, whole ? nullptr : &entry->second);
  if (converter_->convertsRowSpans()) {
    if (entry == staleRows_.end()) {
      staleRows_.emplace_back(buffer.get(), RowSet{});
    } else {
      entry->second.clear();
    }
  }
  hasNewPicture_ = false;
  if (convertedRows) *convertedRows += rows;
  return buffer;
}

void FrameMaker::convertTurned(int first, int count, int nextEnd, bool span, std::uint8_t* luma,
                               std::size_t lumaStride, std::uint8_t* chroma,
                               std::size_t chromaStride) {
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  if (band_.empty()) {
    band_.resize(stride * static_cast<std::size_t>(std::max(rowBandRows_, turnedBandRows_)));
  }
  turnRows(newest_.pixels, newest_.stride, order_, newest_.orientation, width_, height_, first,
           first + count, band_.data(), stride);
  // Read along the stored rows, the converter asks for the stored rows after the band, as it
  // does for its own next rows; read down the stored columns, turnRows asked for them.
  RowsAfter after;
  if (!swapsSides(newest_.orientation) && nextEnd > first + count) {
    const UprightWalk walk = uprightWalk(newest_.orientation, width_, height_, newest_.stride);
    // The next row's lowest address: where its first pixel is, or its last, mirrored.
    after.first = newest_.pixels + walk.first + (first + count) * walk.stepY +
                  (walk.stepX < 0 ? (width_ - 1) * walk.stepX : 0);
    after.stride = walk.stepY;
  }
  if (span) {
    converter_->convertRows(band_.data(), stride, first, count, luma, lumaStride, chroma,
                            chromaStride, after);
  } else {
    converter_->convertBand(band_.data(), stride, first, count, luma, lumaStride, chroma,
                            chromaStride, after);
  }
}

std::uint64_t FrameMaker::convertInto(Nv12PixelBuffer& buffer, const RowSet* stale) {
  std::uint8_t* luma = buffer.lumaForWriting();
  std::uint8_t* chroma = buffer.chromaForWriting();
  const std::size_t lumaStride = buffer.bytesPerRowOfPlane(0);
  const std::size_t chromaStride = buffer.bytesPerRowOfPlane(1);
  // Read as it is, a picture is converted in one band; turned, a band at a time.
  const bool direct = order_.direct() && newest_.orientation == Orientation::normal;
  const auto convertSpan = [&](int spanFirst, int spanEnd, bool span) {
    if (direct) {
      const std::uint8_t* pixels =
          newest_.pixels + static_cast<std::size_t>(spanFirst) * newest_.stride;
      if (span) {
        converter_->convertRows(pixels, newest_.stride, spanFirst, spanEnd - spanFirst, luma,
                                lumaStride, chroma, chromaStride);
      } else {
        converter_->convertBand(pixels, newest_.stride, spanFirst, spanEnd - spanFirst, luma,
                                lumaStride, chroma, chromaStride);
      }
      return;
    }
    const int bandRows = swapsSides(newest_.orientation) ? turnedBandRows_ : rowBandRows_;
    for (int first = spanFirst; first < spanEnd; first += bandRows) {
      const int count = std::min(bandRows, spanEnd - first);
      const int nextEnd = std::min(first + count + bandRows, spanEnd);
      convertTurned(first, count, nextEnd, span, luma, lumaStride, chroma, chromaStride);
    }
  };
  if (!stale) {
    convertSpan(0, height_, false);
    return static_cast<std::uint64_t>(height_);
  }
  std::uint64_t converted = 0;
  const RowSet bands = stale->aligned(converter_->bandAlignment(), height_);
  for (const RowSpan& span : bands.spans()) {
    convertSpan(span.first, span.end, true);
    converted += static_cast<std::uint64_t>(span.end - span.first);
  }
  return converted;
}

}  // namespace talvenor::platform::frames
