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

#include "base/error.h"
#include "base/result.h"

namespace talvenor::platform::frames {

// Where the source rows after the ones being converted are, so that they can be asked for while
// these are converted, as the rows within are: the lowest address of the first one's pixels and
// the step from one row to the next, negative where they run upwards (a picture read from its
// bottom). Rows read from elsewhere (turned into a buffer of their own) are then already coming.
struct RowsAfter {
  const std::uint8_t* first = nullptr;
  std::ptrdiff_t stride = 0;
};

// Same-size conversion with the best vector unit of the CPU. width and height even; each
// chroma pair is the exact formula applied to the average colour of its 2x2 block, rounded to
// nearest. Source and destination must not overlap.
void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height);
// The same, asking for `after`'s rows ahead while the last rows are converted.
void convertBgrxToNv12(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                       std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                       int width, int height, RowsAfter after);

// The same fixed-point formula one pixel at a time; gives exactly the bytes of
// convertBgrxToNv12. For tests and rows narrower than one vector, and the fallback on CPUs
// without a vector unit in builds whose fallback target is scalar (GCC 12).
void convertBgrxToNv12Reference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height);

// Halves the picture in each direction while converting, in one pass over the source: each
// output pixel is the exact formula applied to the average colour of its 2x2 source block, each
// chroma pair to that of its 4x4 block (the area filter at this ratio), rounded only once.
// width and height are the output's, both even; bgrx holds 2 * height rows of 2 * width pixels.
void convertBgrxToNv12Halved(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height);
// The same, asking for `after`'s rows ahead while the last rows are converted.
void convertBgrxToNv12Halved(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height, RowsAfter after);

// The same one output pixel at a time; gives exactly the bytes of convertBgrxToNv12Halved.
void convertBgrxToNv12HalvedReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                      std::uint8_t* luma, std::size_t lumaStride,
                                      std::uint8_t* chroma, std::size_t chromaStride, int width,
                                      int height);

// Scales the picture to two thirds of its size each way while converting, in one pass over the
// source: the area filter, each 3x3 source block giving a 2x2 output block and a chroma pair.
// width and height are the output's, both even; bgrx holds 3 * height / 2 rows of
// 3 * width / 2 pixels. Within 1/128 code value of the formula on exactly averaged colours.
void convertBgrxToNv12TwoThirds(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                                std::size_t chromaStride, int width, int height);

// The same one output pixel at a time; gives exactly the bytes of convertBgrxToNv12TwoThirds.
void convertBgrxToNv12TwoThirdsReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                         std::uint8_t* luma, std::size_t lumaStride,
                                         std::uint8_t* chroma, std::size_t chromaStride, int width,
                                         int height);

// Scales the picture to a third of its size each way while converting, in one pass over the
// source: each output pixel from the average colour of its 3x3 source block, each chroma pair
// from that of its 6x6 block. width and height are the output's, both even; bgrx holds
// 3 * height rows of 3 * width pixels. Within 1/128 code value of the formula on exactly
// averaged colours, like convertBgrxToNv12TwoThirds.
void convertBgrxToNv12Thirds(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride,
                             int width, int height);

// The same one output pixel at a time; gives exactly the bytes of convertBgrxToNv12Thirds.
void convertBgrxToNv12ThirdsReference(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                      std::uint8_t* luma, std::size_t lumaStride,
                                      std::uint8_t* chroma, std::size_t chromaStride, int width,
                                      int height);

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
  // Threads that swscale's scaling runs on: 1 scales on the calling thread, more use swscale's
  // own slice threads, 0 lets swscale take one per CPU. Unscaled conversion and the ratios of
  // one pass (a half, two thirds, a third) run on the calling thread whatever this says: they
  // take a few milliseconds even for 4K sources, and threads would only add CPU time.
  int scalerThreads = 1;
};

class AreaScaler;
class FrameConverter;

// Converts BGRX sources of one size, odd sizes included, into NV12 frames of one even size.
// When the fitted picture has the source's size the conversion is convertBgrxToNv12 (exact,
// never shifted); at exactly a half, two thirds or a third of the size it is
// convertBgrxToNv12Halved, convertBgrxToNv12TwoThirds or convertBgrxToNv12Thirds (area
// averaging, one pass); a picture more than 128 times smaller than its source on a side is
// area averaged in integers (AreaScaler: exact at any ratio, slower); otherwise swscale scales
// it with area averaging: an even-sized source that shrinks after convertBgrxToNv12 at its own
// size, any other from BGRX with full chroma input. The rest of the frame is video-range black
// (Y 16, Cb and Cr 128). A frame can be converted whole or in horizontal bands as they arrive.
// Not for use on two threads at once.
class FrameConverter {
  struct Key {
    explicit Key() = default;
  };

 public:
  // An error when a size is out of range (source 1..32767, output even 2..8192), scalerThreads
  // is negative, or swscale cannot be set up for these sizes.
  static base::Result<std::unique_ptr<FrameConverter>> create(int sourceWidth, int sourceHeight,
                                                              int outputWidth, int outputHeight,
                                                              FrameConverterOptions options = {});

  FrameConverter(Key, int sourceWidth, int sourceHeight, int outputWidth, int outputHeight);
  FrameConverter(const FrameConverter&) = delete;
  FrameConverter& operator=(const FrameConverter&) = delete;
  ~FrameConverter();

  // bgrx holds sourceHeight rows of sourceWidth pixels; luma and chroma one output frame.
  // Every byte of the output frame is written. The same as one band of all rows.
  void convert(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
               std::size_t lumaStride, std::uint8_t* chroma, std::size_t chromaStride);

  // Source rows a band holds: a multiple of this, except that the last band of a picture takes
  // whatever rows remain. 1 to 6 (2 unscaled, 4 halved, 3 two thirds, 6 thirds, ...).
  int bandAlignment() const;

  // Converts source rows [firstRow, firstRow + rowCount); `bgrx` points at row firstRow. The
  // bands of one frame come in order from row 0, each starting where the one before ended; the
  // band that ends at the source's last row completes the frame: every byte of the output frame
  // is then written, the same bytes convert() writes for the whole picture.
  // luma and chroma are the whole output frame's planes, the same for every band of a frame;
  // until the frame completes they hold a partial frame. A band at row 0 starts a new frame,
  // abandoning any unfinished one. swscale's scaling happens when the last band arrives; from
  // BGRX it keeps a copy of the source's rows until then.
  // `after`: where the following source rows are read from, when not from this band's
  // continuation (the unscaled and halved paths ask for them ahead).
  void convertBand(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow, int rowCount,
                   std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                   std::size_t chromaStride, RowsAfter after = {});

  // Whether convertRows can bring part of a frame up to date: on the paths of one fixed ratio.
  bool convertsRowSpans() const { return path_ != Path::swscale && path_ != Path::area; }

  // Converts source rows [firstRow, firstRow + rowCount) again, into a frame whose other rows
  // (and bars) already hold the conversion of the same picture: the output rows those source
  // rows make, and nothing else, are written. `bgrx` points at row firstRow. firstRow and
  // rowCount are multiples of bandAlignment(), except that the span may end at the last row.
  // Leaves a banded frame in progress alone. Only where convertsRowSpans().
  void convertRows(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow, int rowCount,
                   std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                   std::size_t chromaStride, RowsAfter after = {});

  Rectangle picture() const { return picture_; }
  // False when frames go through convertBgrxToNv12 unscaled.
  bool scales() const { return path_ != Path::unscaled; }

 private:
  class Scaler;
  enum class Path { unscaled, halved, twoThirds, thirds, area, swscale };

  void convertPictureRows(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow,
                          int rowCount, std::uint8_t* luma, std::size_t lumaStride,
                          std::uint8_t* chroma, std::size_t chromaStride, RowsAfter after);
  void fillBars(std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                std::size_t chromaStride) const;

  int sourceHeight_;
  int outputWidth_;
  int outputHeight_;
  Rectangle picture_;
  Path path_ = Path::unscaled;
  std::unique_ptr<Scaler> scaler_;          // null unless path_ is swscale
  std::unique_ptr<AreaScaler> areaScaler_;  // null unless path_ is area
  int nextRow_ = 0;                         // where the next band of an unfinished frame starts
};

}  // namespace talvenor::platform::frames
