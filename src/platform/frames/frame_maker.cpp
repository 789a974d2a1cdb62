#include "platform/frames/frame_maker.h"

#include <algorithm>

namespace talvenor::platform::frames {

Result<std::unique_ptr<FrameMaker>> FrameMaker::create(int width, int height, ByteOrder order,
                                                       int outputWidth, int outputHeight) {
  Result<std::unique_ptr<FrameConverter>> converter =
      FrameConverter::create(width, height, outputWidth, outputHeight);
  if (!converter.ok()) return std::move(converter).error();
  return std::make_unique<FrameMaker>(Key{}, width, height, order, outputWidth, outputHeight,
                                      std::move(converter).value());
}

namespace {

// A band read down the stored columns (the sides swapped) takes a run of each stored row: 32
// upright rows are two whole cache lines of each, so fewer reads go to a new page, unless the
// band and the next one (asked for while this one is worked on) would not stay in the
// second-level cache; then 16, one line.
constexpr std::size_t turnedBandBytes = 256 * 1024;
constexpr int turnedBandRows = 16;
constexpr int fewestTurnedBandRows = 16;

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
  const std::size_t rowBytes = static_cast<std::size_t>(width_) * 4;
  // Along the stored rows, the rows of one step of the converter: turned in the first-level
  // cache and converted at once, the converter asking for the next band's stored rows as it
  // goes, as it does for a picture it reads as it is.
  const int alongRows = alignment;
  const int downColumns = alignedUp(
      turnedBandRows * rowBytes <= turnedBandBytes ? turnedBandRows : fewestTurnedBandRows,
      alignment);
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
  if (&pool != pool_) {
    // What is known of buffers is known of one pool's.
    staleRows_.clear();
    pool_ = &pool;
  }
  std::shared_ptr<Nv12PixelBuffer> buffer = pool.acquire();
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
  const auto convert = [&](int row, int rows, RowsAfter after) {
    const std::uint8_t* pixels = band_.data() + static_cast<std::size_t>(row) * stride;
    if (span) {
      converter_->convertRows(pixels, stride, first + row, rows, luma, lumaStride, chroma,
                              chromaStride, after);
    } else {
      converter_->convertBand(pixels, stride, first + row, rows, luma, lumaStride, chroma,
                              chromaStride, after);
    }
  };
  if (!swapsSides(newest_.orientation)) {
    turnRows(newest_.pixels, newest_.stride, order_, newest_.orientation, width_, height_, first,
             first + count, band_.data(), stride);
    RowsAfter after;
    if (nextEnd > first + count) {
      const UprightWalk walk = uprightWalk(newest_.orientation, width_, height_, newest_.stride);
      // The next row's lowest address: where its first pixel is, or its last, mirrored.
      after.first = newest_.pixels + walk.first + (first + count) * walk.stepY +
                    (walk.stepX < 0 ? (width_ - 1) * walk.stepX : 0);
      after.stride = walk.stepY;
    }
    convert(0, count, after);
    return;
  }
  // Read down the stored columns, a band touches every stored row, which the hardware
  // prefetcher does not follow: the band is turned in pieces and converted in slices, and before
  // each the next band's stored bytes are asked for a part at a time, so that memory works on
  // them all along, not only while the band itself is read.
  constexpr int turnPieces = 4;
  const int alignment = converter_->bandAlignment();
  const int slice = std::max(alignment, count / 4 / alignment * alignment);
  const int slices = (count + slice - 1) / slice;
  const int parts = turnPieces + slices;
  int part = 0;
  const auto prefetchNext = [&] {
    prefetchUprightRows(newest_.pixels, newest_.stride, newest_.orientation, width_, height_,
                        first + count, nextEnd, part++, parts);
  };
  for (int piece = 0; piece < turnPieces; ++piece) {
    prefetchNext();
    turnBlock(newest_.pixels, newest_.stride, order_, newest_.orientation, width_, height_, first,
              first + count, width_ * piece / turnPieces, width_ * (piece + 1) / turnPieces,
              band_.data(), stride);
  }
  for (int row = 0; row < count; row += slice) {
    prefetchNext();
    convert(row, std::min(slice, count - row), {});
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
