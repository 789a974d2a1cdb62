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

// The bytes of upright rows a band holds at most, unless one band of the converter's takes more.
constexpr std::size_t bandBytes = 64 * 1024;
// Rows a band holds at least: a turned picture is read down its stored columns, and this many
// upright rows are whole cache lines of each stored row.
constexpr int fewestBandRows = 16;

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
  const int rows = std::max(fewestBandRows,
                            static_cast<int>(bandBytes / (static_cast<std::size_t>(width_) * 4)));
  bandRows_ = std::min((rows + alignment - 1) / alignment * alignment, height_);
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

std::pair<const std::uint8_t*, std::size_t> FrameMaker::uprightRows(int first, int count) {
  if (order_.direct() && newest_.orientation == Orientation::normal) {
    return {newest_.pixels + static_cast<std::size_t>(first) * newest_.stride, newest_.stride};
  }
  const std::size_t stride = static_cast<std::size_t>(width_) * 4;
  if (band_.empty()) band_.resize(stride * static_cast<std::size_t>(bandRows_));
  turnRows(newest_.pixels, newest_.stride, order_, newest_.orientation, width_, height_, first,
           first + count, band_.data(), stride);
  return {band_.data(), stride};
}

std::uint64_t FrameMaker::convertInto(Nv12PixelBuffer& buffer, const RowSet* stale) {
  std::uint8_t* luma = buffer.lumaForWriting();
  std::uint8_t* chroma = buffer.chromaForWriting();
  const std::size_t lumaStride = buffer.bytesPerRowOfPlane(0);
  const std::size_t chromaStride = buffer.bytesPerRowOfPlane(1);
  // Read as it is, a picture is converted in one band; turned, a band at a time.
  const bool direct = order_.direct() && newest_.orientation == Orientation::normal;
  const int step = direct ? height_ : bandRows_;
  if (!stale) {
    for (int first = 0; first < height_; first += step) {
      const int count = std::min(step, height_ - first);
      const auto [rows, stride] = uprightRows(first, count);
      converter_->convertBand(rows, stride, first, count, luma, lumaStride, chroma, chromaStride);
    }
    return static_cast<std::uint64_t>(height_);
  }
  std::uint64_t converted = 0;
  const RowSet bands = stale->aligned(converter_->bandAlignment(), height_);
  for (const RowSpan& span : bands.spans()) {
    for (int first = span.first; first < span.end; first += step) {
      const int count = std::min(step, span.end - first);
      const auto [rows, stride] = uprightRows(first, count);
      converter_->convertRows(rows, stride, first, count, luma, lumaStride, chroma, chromaStride);
    }
    converted += static_cast<std::uint64_t>(span.end - span.first);
  }
  return converted;
}

}  // namespace talvenor::platform::frames
