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

FrameMaker::FrameMaker(Key, int width, int height, ByteOrder order, int outputWidth,
                       int outputHeight, std::unique_ptr<FrameConverter> converter)
    : width_(width),
      height_(height),
      outputWidth_(static_cast<std::size_t>(outputWidth)),
      outputHeight_(static_cast<std::size_t>(outputHeight)),
      order_(order),
      converter_(std::move(converter)) {}

void FrameMaker::pictureChanged(const Picture& picture, const RowSet* changed) {
  const RowSet all = [this] {
    RowSet rows;
    rows.add(RowSpan{0, height_});
    return rows;
  }();
  // The changed rows counted from the top, inside the picture.
  RowSet upright;
  if (!changed) {
    upright = all;
  } else {
    for (const RowSpan& span : changed->spans()) {
      const RowSpan top =
          picture.inverted ? RowSpan{height_ - span.end, height_ - span.first} : span;
      upright.add(RowSpan{std::max(top.first, 0), std::min(top.end, height_)});
    }
  }
  for (auto& [buffer, rows] : staleRows_) rows.add(upright);

  if (order_.direct() && !picture.inverted) {
    source_ = picture.pixels;
    sourceStride_ = picture.stride;
    keptCurrent_ = false;
  } else {
    const std::size_t keptStride = static_cast<std::size_t>(width_) * 4;
    if (kept_.empty()) kept_.resize(keptStride * static_cast<std::size_t>(height_));
    // Only the changed rows, unless pictures were read as they arrived since it was last kept.
    const RowSet& reordered = keptCurrent_ ? upright : all;
    for (const RowSpan& span : reordered.spans()) {
      reorderRows(picture.pixels, picture.stride, order_, picture.inverted, width_, height_,
                  span.first, span.end, kept_.data(), keptStride);
    }
    keptCurrent_ = true;
    source_ = kept_.data();
    sourceStride_ = keptStride;
  }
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

std::uint64_t FrameMaker::convertInto(Nv12PixelBuffer& buffer, const RowSet* stale) {
  std::uint8_t* luma = buffer.lumaForWriting();
  std::uint8_t* chroma = buffer.chromaForWriting();
  const std::size_t lumaStride = buffer.bytesPerRowOfPlane(0);
  const std::size_t chromaStride = buffer.bytesPerRowOfPlane(1);
  if (!stale) {
    converter_->convert(source_, sourceStride_, luma, lumaStride, chroma, chromaStride);
    return static_cast<std::uint64_t>(height_);
  }
  std::uint64_t rows = 0;
  const RowSet bands = stale->aligned(converter_->bandAlignment(), height_);
  for (const RowSpan& span : bands.spans()) {
    converter_->convertRows(source_ + static_cast<std::size_t>(span.first) * sourceStride_,
                            sourceStride_, span.first, span.end - span.first, luma, lumaStride,
                            chroma, chromaStride);
    rows += static_cast<std::uint64_t>(span.end - span.first);
  }
  return rows;
}

}  // namespace talvenor::platform::frames
