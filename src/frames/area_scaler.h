#pragma once

// The area filter at any ratio, in integers: for pictures far smaller than their source, where
// swscale's filters are too long for one pass (see FrameConverter).

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talvenor::platform::frames {

// Scales BGRX sources of one size (any, odd included) to NV12 pictures of one even size: each
// output pixel is the formula applied to the exact average colour of the source area it covers
// (pixels partly covered weigh by the part), each chroma pair to that of its 2x2 block's area,
// rounded once to 1/256 code value and once at the end. Holds three 64-bit sums per output
// pixel, so it is meant for small pictures. Not for use on two threads at once.
class AreaScaler {
 public:
  AreaScaler(int sourceWidth, int sourceHeight, int pictureWidth, int pictureHeight);

  // Takes source rows [firstRow, firstRow + rowCount), `bgrx` pointing at row firstRow, in order
  // from row 0 (a band at row 0 starts a new picture). Each pair of output rows is written into
  // luma and chroma, which point at the picture's first row, as soon as its last source row is
  // in; nothing else is written.
  void scaleRows(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow, int rowCount,
                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                 std::size_t chromaStride);

 private:
  // The source pixels an output pixel covers along one axis, and how much of each, in units of
  // 1/(output size) source pixel: inner pixels wholly, the first and last in part.
  struct Span {
    int first;
    int last;
    std::uint32_t firstWeight;
    std::uint32_t lastWeight;
  };

  static std::vector<Span> spans(int sourceSize, int outputSize);
  void addRow(const std::uint8_t* pixels, int row);
  void writeRowPair(int pair, std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                    std::size_t chromaStride) const;

  int sourceWidth_;
  int sourceHeight_;
  int pictureWidth_;
  int pictureHeight_;
  std::vector<Span> columns_;  // one per output column
  std::vector<Span> rows_;     // one per output row
  // Weighted R, G, B sums per output pixel (three per pixel, row by row); a pixel's weights add
  // up to sourceWidth * sourceHeight.
  std::vector<std::uint64_t> sums_;
  std::vector<std::uint32_t> rowSums_;  // one source row's R, G, B sums per output column
  int nextPair_ = 0;                    // the first output row pair not written yet
};

}  // namespace talvenor::platform::frames
