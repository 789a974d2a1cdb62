/*
 * Shrinks or enlarges a picture by area averaging and turns it into NV12, in integer arithmetic.
 * The constructor works out once which source pixels each output column and row covers; every
 * source row is then summed across into rowSums_ and down into sums_, and a pair of output rows is
 * converted once its last source row is in. Division waits until that conversion, so nothing is
 * rounded while summing. Source rows must arrive in order and once each, because sums_ and
 * nextPair_ carry over between calls.
 */
#include "frames/area_scaler.h"

#include <algorithm>
#include <cassert>
#include <cstdint>

#include "base/check.h"
#include "frames/bt709.h"

namespace talvenor::platform::frames {
namespace {

// The average of weighted sums whose weights add up to `weights`, in 1/256 code values and
// rounded to nearest, as bt709's formulas take it.
std::uint32_t shiftedAverage(std::uint64_t sum, std::uint64_t weights) {
  // Adding half the divisor rounds to nearest: sum 2 over weights 3 gives (512 + 1) / 3 = 171, for
  // 170.67.
  return static_cast<std::uint32_t>((sum * 256 + weights / 2) / weights);
}

}  // namespace

AreaScaler::AreaScaler(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight)
    : sourceWidth_(sourceWidth),
      sourceHeight_(sourceHeight),
      pictureWidth_(pictureWidth),
      pictureHeight_(pictureHeight),
      columns_(spans(sourceWidth, pictureWidth)),
      rows_(spans(sourceHeight, pictureHeight)),
      sums_(std::size_t{3} * static_cast<std::size_t>(pictureWidth) *
            static_cast<std::size_t>(pictureHeight)),
      rowSums_(std::size_t{3} * static_cast<std::size_t>(pictureWidth)) {
  // Pixels are written in 2x2 blocks, so an odd size would make the last block read sums beyond
  // its row or beyond the picture.
  assert(pictureWidth % 2 == 0 && pictureHeight % 2 == 0);
}

// Scaling 5 to 2, output pixel 0 covers [0, 5) and source pixels are 2 wide: first 0 with weight
// 2, pixel 1 whole with 2, last 2 with weight 1. The weights of a span add up to sourceSize, here
// 5.
std::vector<AreaScaler::Span> AreaScaler::spans(int sourceSize, int outputSize) {
  // Source pixel i spans [i * outputSize, (i + 1) * outputSize), output pixel j spans
  // [j * sourceSize, (j + 1) * sourceSize): whole numbers for every boundary.
  const std::int64_t s = sourceSize, p = outputSize;
  std::vector<Span> result(static_cast<std::size_t>(outputSize));
  for (std::int64_t j = 0; j < p; ++j) {
    const std::int64_t begin = j * s, end = begin + s;
    Span& span = result[static_cast<std::size_t>(j)];
    span.first = static_cast<int>(begin / p);
    // The end is exclusive; without the - 1, a span ending on a pixel boundary would name one
    // pixel too many, past the source for the last span.
    span.last = static_cast<int>((end - 1) / p);
    // The minimum matters when enlarging, where a span can end inside its first pixel. That pixel
    // then carries the whole weight and lastWeight is 0, so it isn't counted twice.
    span.firstWeight = static_cast<std::uint32_t>(std::min(end, (span.first + 1) * p) - begin);
    span.lastWeight = span.last == span.first ? 0 : static_cast<std::uint32_t>(end - span.last * p);
  }
  return result;
}

void AreaScaler::scaleRows(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow,
                           int rowCount, std::uint8_t* luma, std::size_t lumaStride,
                           std::uint8_t* chroma, std::size_t chromaStride) {
  TALVENOR_CHECK(firstRow >= 0 && rowCount > 0 && firstRow + rowCount <= sourceHeight_);
  if (firstRow == 0) {
    std::fill(sums_.begin(), sums_.end(), 0);
    nextPair_ = 0;
  }
  for (int i = 0; i < rowCount; ++i) {
    const int row = firstRow + i;
    addRow(bgrx + static_cast<std::size_t>(i) * bgrxStride, row);
    // The pair's lower row ends last, so testing it covers both. A loop, because one source row
    // can complete several pairs: with 1 row scaled to 4, row 0 finishes both.
    while (2 * nextPair_ < pictureHeight_ &&
           rows_[2 * static_cast<std::size_t>(nextPair_) + 1].last <= row) {
      writeRowPair(nextPair_++, luma, lumaStride, chroma, chromaStride);
    }
  }
}

void AreaScaler::addRow(const std::uint8_t* pixels, int row) {
  // Across: R, G, B of each output column's pixels of this row, inner pixels at full weight.
  const auto inner = static_cast<std::uint32_t>(pictureWidth_);
  for (std::size_t x = 0; x < columns_.size(); ++x) {
    const Span& span = columns_[x];
    const std::uint8_t* first = pixels + std::size_t{4} * static_cast<std::size_t>(span.first);
    std::uint32_t b = span.firstWeight * first[0];
    std::uint32_t g = span.firstWeight * first[1];
    std::uint32_t r = span.firstWeight * first[2];
    if (span.last != span.first) {
      std::uint32_t innerB = 0, innerG = 0, innerR = 0;
      const std::uint8_t* last = pixels + std::size_t{4} * static_cast<std::size_t>(span.last);
      for (const std::uint8_t* p = first + 4; p < last; p += 4) {
        innerB += p[0];
        innerG += p[1];
        innerR += p[2];
      }
      // Inner pixels share one weight, so they are summed first and multiplied once.
      b += inner * innerB + span.lastWeight * last[0];
      g += inner * innerG + span.lastWeight * last[1];
      r += inner * innerR + span.lastWeight * last[2];
    }
    // Stored as R, G, B although the source bytes run B, G, R; writeRowPair relies on this order.
    rowSums_[3 * x] = r;
    rowSums_[3 * x + 1] = g;
    rowSums_[3 * x + 2] = b;
  }
  // Down: into each output row this source row overlaps, by how much it does.
  const std::int64_t s = sourceHeight_, p = pictureHeight_;
  const std::int64_t top = row * p, bottom = top + p;
  const std::size_t rowValues = rowSums_.size();
  for (std::int64_t y = top / s; y <= (bottom - 1) / s; ++y) {
    // The length of the overlap: with 5 rows scaled to 2, source row 2 spans [4, 6) and gives
    // weight 1 to each output row.
    const auto weight =
        static_cast<std::uint64_t>(std::min(bottom, (y + 1) * s) - std::max(top, y * s));
    std::uint64_t* sums = sums_.data() + static_cast<std::size_t>(y) * rowValues;
    for (std::size_t i = 0; i < rowValues; ++i) sums[i] += weight * rowSums_[i];
  }
}

void AreaScaler::writeRowPair(int pair, std::uint8_t* luma, std::size_t lumaStride,
                              std::uint8_t* chroma, std::size_t chromaStride) const {
  // Column weights add up to the source width and row weights to its height, so every output pixel
  // has this same divisor. It is widened before multiplying to keep the product in 64 bits.
  const std::uint64_t weights = std::uint64_t{static_cast<std::uint32_t>(sourceWidth_)} *
                                static_cast<std::uint32_t>(sourceHeight_);
  const std::size_t rowValues = rowSums_.size();
  const std::uint64_t* top = sums_.data() + static_cast<std::size_t>(2 * pair) * rowValues;
  const std::uint64_t* bottom = top + rowValues;
  std::uint8_t* lumaTop = luma + static_cast<std::size_t>(2 * pair) * lumaStride;
  std::uint8_t* lumaBottom = lumaTop + lumaStride;
  std::uint8_t* chromaRow = chroma + static_cast<std::size_t>(pair) * chromaStride;
  const auto lumaOf = [weights](const std::uint64_t* rgb) {
    return bt709::lumaOfShifted(shiftedAverage(rgb[0], weights), shiftedAverage(rgb[1], weights),
                                shiftedAverage(rgb[2], weights));
  };
  for (std::size_t x = 0; x < static_cast<std::size_t>(pictureWidth_); x += 2) {
    const std::uint64_t* pixels[4] = {top + 3 * x, top + 3 * x + 3, bottom + 3 * x,
                                      bottom + 3 * x + 3};
    lumaTop[x] = lumaOf(pixels[0]);
    lumaTop[x + 1] = lumaOf(pixels[1]);
    lumaBottom[x] = lumaOf(pixels[2]);
    lumaBottom[x + 1] = lumaOf(pixels[3]);
    std::uint32_t block[3];
    for (int c = 0; c < 3; ++c) {
      // Chroma averages the four unrounded sums, hence four times the weights, so luma's rounding
      // doesn't enter it.
      block[c] =
          shiftedAverage(pixels[0][c] + pixels[1][c] + pixels[2][c] + pixels[3][c], 4 * weights);
    }
    chromaRow[x] = bt709::cb(block[0], block[1], block[2], /*shift=*/0);
    chromaRow[x + 1] = bt709::cr(block[0], block[1], block[2], /*shift=*/0);
  }
}

}  // namespace talvenor::platform::frames
