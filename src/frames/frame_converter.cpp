#include "frames/frame_converter.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavutil/buffer.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}

#include "base/check.h"
#include "frames/area_scaler.h"

namespace talvenor::platform::frames {

using base::Error;
using base::Result;
namespace {

constexpr int maxSourceSide = 32767;  // the X protocol's limit
constexpr int maxOutputSide = 8192;
constexpr std::uint8_t blackLuma = 16;
constexpr std::uint8_t neutralChroma = 128;

// swscale (FFmpeg 5.1) runs filters of 256 taps or more, which area averaging needs beyond a
// ratio of about 250, as two passes through an 8-bit 4:2:0 picture of its own: pure red then
// comes out as Cb 101, Cr 241, outside video range. Ratios beyond this go to AreaScaler instead.
constexpr int maxSwscaleRatio = 128;

struct SwsContextFree {
  void operator()(SwsContext* context) const noexcept { sws_freeContext(context); }
};
using SwsContextPtr = std::unique_ptr<SwsContext, SwsContextFree>;

struct FrameFree {
  void operator()(AVFrame* frame) const noexcept { av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;

// Nearest even number to numerator / denominator, both positive.
std::int64_t nearestEven(std::int64_t numerator, std::int64_t denominator) {
  return (numerator + denominator) / (2 * denominator) * 2;
}

std::string sizeText(int width, int height) {
  return std::to_string(width) + "x" + std::to_string(height);
}

// What swscale scales: the captured BGRX picture, or that picture converted to NV12 at its own
// size by convertBgrxToNv12 first. Downscaling that way costs less for large sources, as swscale
// then filters fewer than half the bytes of each pixel, and no more for small ones; Y' averaged
// is as much an area filter as R'G'B' averaged. Enlarging keeps BGRX for chroma from every
// source pixel.
enum class ScaleInput { bgrx, nv12 };

// Null when swscale cannot take these sizes or options.
SwsContextPtr makeScaleContext(int sourceWidth, int sourceHeight, const Rectangle& picture,
                               ScaleInput input, const FrameConverterOptions& options) {
  SwsContextPtr context{sws_alloc_context()};
  SwsContext* c = context.get();
  const bool fromBgrx = input == ScaleInput::bgrx;
  // Area averaging keeps downscaled text legible and is bilinear when enlarging. Full chroma
  // input computes Cb, Cr from every source pixel instead of every other one.
  const bool configured =
      c && av_opt_set_int(c, "srcw", sourceWidth, 0) >= 0 &&
      av_opt_set_int(c, "srch", sourceHeight, 0) >= 0 &&
      av_opt_set_pixel_fmt(c, "src_format", fromBgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_NV12, 0) >= 0 &&
      av_opt_set_int(c, "src_range", fromBgrx ? 1 : 0, 0) >= 0 &&
      av_opt_set_int(c, "dstw", picture.width, 0) >= 0 &&
      av_opt_set_int(c, "dsth", picture.height, 0) >= 0 &&
      av_opt_set_pixel_fmt(c, "dst_format", AV_PIX_FMT_NV12, 0) >= 0 &&
      av_opt_set_int(c, "dst_range", 0, 0) >= 0 &&
      av_opt_set_int(c, "sws_flags", fromBgrx ? SWS_AREA | SWS_FULL_CHR_H_INP : SWS_AREA, 0) >= 0 &&
      av_opt_set_int(c, "threads", options.scalerThreads, 0) >= 0 &&
      sws_init_context(c, nullptr, nullptr) >= 0;
  if (!configured) return nullptr;
  // The matrix can only be set once initialised; swscale's default is BT.601.
  const int* bt709 = sws_getCoefficients(SWS_CS_ITU709);
  if (sws_setColorspaceDetails(c, bt709, /*srcRange=*/fromBgrx ? 1 : 0, bt709, /*dstRange=*/0,
                               /*brightness=*/0, /*contrast=*/1 << 16,
                               /*saturation=*/1 << 16) < 0) {
    return nullptr;
  }
  return context;
}

}  // namespace

Rectangle fitRectangle(int sourceWidth, int sourceHeight, int outputWidth, int outputHeight) {
  Rectangle fit{0, 0, outputWidth, outputHeight};
  const std::int64_t widthTimesOutputHeight = std::int64_t{sourceWidth} * outputHeight;
  const std::int64_t heightTimesOutputWidth = std::int64_t{sourceHeight} * outputWidth;
  if (widthTimesOutputHeight < heightTimesOutputWidth) {  // relatively taller: bars left, right
    fit.width = static_cast<int>(std::clamp<std::int64_t>(
        nearestEven(widthTimesOutputHeight, sourceHeight), 2, outputWidth));
  } else if (widthTimesOutputHeight > heightTimesOutputWidth) {  // wider: bars top and bottom
    fit.height = static_cast<int>(std::clamp<std::int64_t>(
        nearestEven(heightTimesOutputWidth, sourceWidth), 2, outputHeight));
  }
  // Halves of even gaps, floored to even: the second bar may be 2 pixels wider.
  fit.x = (outputWidth - fit.width) / 4 * 2;
  fit.y = (outputHeight - fit.height) / 4 * 2;
  return fit;
}

// Scales the whole source into the picture rectangle with swscale, once all its rows are in.
class FrameConverter::Scaler {
 public:
  Scaler(SwsContextPtr context, ScaleInput input, bool sliceThreads, int sourceWidth,
         int sourceHeight, Rectangle picture)
      : context_(std::move(context)),
        input_(input),
        sliceThreads_(sliceThreads),
        sourceWidth_(sourceWidth),
        sourceHeight_(sourceHeight),
        picture_(picture) {
    if (input == ScaleInput::nv12) {
      // Rows padded to a whole number of swscale's runs, and one spare row, keep its reads of
      // these planes inside them.
      nv12Stride_ = (static_cast<std::size_t>(sourceWidth) + narrowRow - 1) / narrowRow * narrowRow;
      nv12Luma_.resize(stagingBytes(sourceHeight, nv12Stride_));
      nv12Chroma_.resize(stagingBytes(sourceHeight / 2, nv12Stride_));
    }
    if (picture.width < narrowRow) {
      narrowLuma_.resize(stagingBytes(picture.height, pictureStaging));
      narrowChroma_.resize(stagingBytes(picture.height / 2, pictureStaging));
    }
  }

  // NV12 input is converted a pair of rows at a time.
  int bandAlignment() const { return input_ == ScaleInput::nv12 ? 2 : 1; }

  // Takes source rows [firstRow, firstRow + rowCount), bgrx pointing at the first; the band
  // that ends at the last row scales the picture into luma and chroma.
  void scaleBand(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow, int rowCount,
                 std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                 std::size_t chromaStride) {
    const auto row = static_cast<std::size_t>(firstRow);
    Planes source{{bgrx, nullptr}, {bgrxStride, 0}};
    if (input_ == ScaleInput::nv12) {
      convertBgrxToNv12(bgrx, bgrxStride, nv12Luma_.data() + row * nv12Stride_, nv12Stride_,
                        nv12Chroma_.data() + row / 2 * nv12Stride_, nv12Stride_, sourceWidth_,
                        rowCount);
      source = {{nv12Luma_.data(), nv12Chroma_.data()}, {nv12Stride_, nv12Stride_}};
    } else if (rowCount < sourceHeight_ || sourceWidth_ < narrowRow) {
      // Bands are gathered into one picture: swscale's slice threads take only whole pictures,
      // and one way of scaling gives the bytes of convert() whatever the bands.
      const std::size_t stride = sourceCopyStride();
      if (sourceCopy_.empty()) sourceCopy_.resize(stagingBytes(sourceHeight_, stride));
      copyRows(bgrx, bgrxStride, sourceCopy_.data() + row * stride, stride,
               std::size_t{4} * sourceWidth_, rowCount);
      source = {{sourceCopy_.data(), nullptr}, {stride, 0}};
    }
    if (firstRow + rowCount < sourceHeight_) return;
    if (narrowLuma_.empty()) {
      scaleInto(source, luma, lumaStride, chroma, chromaStride);
      return;
    }
    scaleInto(source, narrowLuma_.data(), pictureStaging, narrowChroma_.data(), pictureStaging);
    const auto width = static_cast<std::size_t>(picture_.width);
    copyRows(narrowLuma_.data(), pictureStaging, luma, lumaStride, width, picture_.height);
    copyRows(narrowChroma_.data(), pictureStaging, chroma, chromaStride, width,
             picture_.height / 2);
  }

 private:
  // What swscale reads: BGRX in the first plane only, or NV12 luma and chroma.
  struct Planes {
    const std::uint8_t* data[2];
    std::size_t stride[2];
  };

  // swscale (FFmpeg 5.1, x86) reads and writes rows in runs of 8 pixels, so rows narrower than
  // that are read or written past their end. Such rows go through staging buffers whose rows
  // hold 16 pixels, twice the run for margin.
  static constexpr int narrowRow = 16;
  static constexpr std::size_t pictureStaging = narrowRow;  // in bytes

  std::size_t sourceCopyStride() const {
    return std::size_t{4} * std::max(sourceWidth_, narrowRow);
  }

  static std::size_t stagingBytes(int rows, std::size_t stride) {
    return static_cast<std::size_t>(rows + 1) * stride;
  }

  static void copyRows(const std::uint8_t* from, std::size_t fromStride, std::uint8_t* to,
                       std::size_t toStride, std::size_t rowBytes, int rows) {
    for (int y = 0; y < rows; ++y) {
      std::memcpy(to + static_cast<std::size_t>(y) * toStride,
                  from + static_cast<std::size_t>(y) * fromStride, rowBytes);
    }
  }

  void scaleInto(const Planes& source, std::uint8_t* luma, std::size_t lumaStride,
                 std::uint8_t* chroma, std::size_t chromaStride) {
    if (sliceThreads_ && scaleOnSliceThreads(source, luma, lumaStride, chroma, chromaStride)) {
      return;
    }
    const std::uint8_t* const sourcePlanes[4] = {source.data[0], source.data[1], nullptr, nullptr};
    const int sourceStrides[4] = {static_cast<int>(source.stride[0]),
                                  static_cast<int>(source.stride[1]), 0, 0};
    std::uint8_t* const destination[4] = {luma, chroma, nullptr, nullptr};
    const int destinationStrides[4] = {static_cast<int>(lumaStride), static_cast<int>(chromaStride),
                                       0, 0};
    sws_scale(context_.get(), sourcePlanes, sourceStrides, 0, sourceHeight_, destination,
              destinationStrides);
  }

  static void keepMemory(void*, std::uint8_t*) {}  // the caller owns the planes

  static std::size_t planeBytes(int rows, std::size_t stride, std::size_t rowBytes) {
    return static_cast<std::size_t>(rows - 1) * stride + rowBytes;
  }

  // Only swscale's frame interface runs its slice threads (sws_scale ignores them), and it
  // wants reference-counted planes: the caller's memory is wrapped, never freed. False when
  // swscale could not take the frames (out of memory); the caller then scales on this thread.
  bool scaleOnSliceThreads(const Planes& planes, std::uint8_t* luma, std::size_t lumaStride,
                           std::uint8_t* chroma, std::size_t chromaStride) {
    const FramePtr source{av_frame_alloc()};
    const FramePtr destination{av_frame_alloc()};
    if (!source || !destination) return false;
    const bool fromBgrx = input_ == ScaleInput::bgrx;
    source->format = fromBgrx ? AV_PIX_FMT_BGR0 : AV_PIX_FMT_NV12;
    source->width = sourceWidth_;
    source->height = sourceHeight_;
    const int planeCount = fromBgrx ? 1 : 2;
    const std::size_t rowBytes[2] = {
        fromBgrx ? std::size_t{4} * sourceWidth_ : static_cast<std::size_t>(sourceWidth_),
        static_cast<std::size_t>(sourceWidth_)};
    const int rows[2] = {sourceHeight_, sourceHeight_ / 2};
    bool wrapped = true;
    for (int i = 0; i < planeCount; ++i) {
      source->data[i] = const_cast<std::uint8_t*>(planes.data[i]);  // only read
      source->linesize[i] = static_cast<int>(planes.stride[i]);
      source->buf[i] =
          av_buffer_create(source->data[i], planeBytes(rows[i], planes.stride[i], rowBytes[i]),
                           keepMemory, nullptr, AV_BUFFER_FLAG_READONLY);
      wrapped = wrapped && source->buf[i];
    }
    const auto width = static_cast<std::size_t>(picture_.width);
    destination->format = AV_PIX_FMT_NV12;
    destination->width = picture_.width;
    destination->height = picture_.height;
    destination->data[0] = luma;
    destination->linesize[0] = static_cast<int>(lumaStride);
    destination->buf[0] = av_buffer_create(luma, planeBytes(picture_.height, lumaStride, width),
                                           keepMemory, nullptr, 0);
    destination->data[1] = chroma;
    destination->linesize[1] = static_cast<int>(chromaStride);
    destination->buf[1] = av_buffer_create(
        chroma, planeBytes(picture_.height / 2, chromaStride, width), keepMemory, nullptr, 0);
    return wrapped && destination->buf[0] && destination->buf[1] &&
           sws_scale_frame(context_.get(), destination.get(), source.get()) >= 0;
  }

  SwsContextPtr context_;
  ScaleInput input_;
  bool sliceThreads_;
  int sourceWidth_;
  int sourceHeight_;
  Rectangle picture_;
  std::size_t nv12Stride_ = 0;
  std::vector<std::uint8_t> nv12Luma_;  // both empty unless the input is nv12
  std::vector<std::uint8_t> nv12Chroma_;
  // BGRX input gathered from bands or from a narrow source; allocated when first needed, since
  // whole pictures of other widths are scaled where they are.
  std::vector<std::uint8_t> sourceCopy_;
  std::vector<std::uint8_t> narrowLuma_;  // both empty unless the picture is narrow
  std::vector<std::uint8_t> narrowChroma_;
};

Result<std::unique_ptr<FrameConverter>> FrameConverter::create(int sourceWidth, int sourceHeight,
                                                               int outputWidth, int outputHeight,
                                                               FrameConverterOptions options) {
  const bool sourceInRange = sourceWidth >= 1 && sourceWidth <= maxSourceSide &&
                             sourceHeight >= 1 && sourceHeight <= maxSourceSide;
  const bool outputInRange = outputWidth >= 2 && outputWidth <= maxOutputSide &&
                             outputHeight >= 2 && outputHeight <= maxOutputSide &&
                             outputWidth % 2 == 0 && outputHeight % 2 == 0;
  if (!sourceInRange || !outputInRange || options.scalerThreads < 0) {
    return Error{"Cannot convert " + sizeText(sourceWidth, sourceHeight) + " screen pictures to " +
                 sizeText(outputWidth, outputHeight) + " frames."};
  }
  auto converter =
      std::make_unique<FrameConverter>(Key{}, sourceWidth, sourceHeight, outputWidth, outputHeight);
  const Rectangle picture = converter->picture_;
  if (picture.width == sourceWidth && picture.height == sourceHeight) {
    return converter;
  }
  if (2 * picture.width == sourceWidth && 2 * picture.height == sourceHeight) {
    converter->path_ = Path::halved;
    return converter;
  }
  if (2 * sourceWidth == 3 * picture.width && 2 * sourceHeight == 3 * picture.height) {
    converter->path_ = Path::twoThirds;
    return converter;
  }
  if (sourceWidth == 3 * picture.width && sourceHeight == 3 * picture.height) {
    converter->path_ = Path::thirds;
    return converter;
  }
  if (sourceWidth > maxSwscaleRatio * picture.width ||
      sourceHeight > maxSwscaleRatio * picture.height) {
    converter->path_ = Path::area;
    converter->areaScaler_ =
        std::make_unique<AreaScaler>(sourceWidth, sourceHeight, picture.width, picture.height);
    return converter;
  }

  // convertBgrxToNv12 takes even sizes only.
  const bool downscales = picture.width < sourceWidth && picture.height < sourceHeight;
  const ScaleInput input = downscales && sourceWidth % 2 == 0 && sourceHeight % 2 == 0
                               ? ScaleInput::nv12
                               : ScaleInput::bgrx;
  SwsContextPtr context = makeScaleContext(sourceWidth, sourceHeight, picture, input, options);
  if (!context) {
    return Error{"Cannot set up scaling of " + sizeText(sourceWidth, sourceHeight) +
                 " screen pictures to " + sizeText(picture.width, picture.height) + "."};
  }
  converter->path_ = Path::swscale;
  converter->scaler_ = std::make_unique<Scaler>(
      std::move(context), input, options.scalerThreads != 1, sourceWidth, sourceHeight, picture);
  return converter;
}

FrameConverter::FrameConverter(Key, int sourceWidth, int sourceHeight, int outputWidth,
                               int outputHeight)
    : sourceHeight_(sourceHeight),
      outputWidth_(outputWidth),
      outputHeight_(outputHeight),
      picture_(fitRectangle(sourceWidth, sourceHeight, outputWidth, outputHeight)) {}

FrameConverter::~FrameConverter() = default;

void FrameConverter::convert(const std::uint8_t* bgrx, std::size_t bgrxStride, std::uint8_t* luma,
                             std::size_t lumaStride, std::uint8_t* chroma,
                             std::size_t chromaStride) {
  convertBand(bgrx, bgrxStride, 0, sourceHeight_, luma, lumaStride, chroma, chromaStride);
}

int FrameConverter::bandAlignment() const {
  // The source rows of one output row pair, which also gives a chroma row.
  switch (path_) {
    case Path::unscaled:
      return 2;
    case Path::halved:
      return 4;
    case Path::twoThirds:
      return 3;
    case Path::thirds:
      return 6;
    case Path::area:
      return 1;
    case Path::swscale:
      break;
  }
  return scaler_->bandAlignment();
}

void FrameConverter::convertBand(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow,
                                 int rowCount, std::uint8_t* luma, std::size_t lumaStride,
                                 std::uint8_t* chroma, std::size_t chromaStride, RowsAfter after) {
  const bool completes = firstRow + rowCount == sourceHeight_;
  assert(firstRow == 0 || firstRow == nextRow_);
  TALVENOR_CHECK(rowCount > 0 && firstRow >= 0 && firstRow + rowCount <= sourceHeight_);
  assert(rowCount % bandAlignment() == 0 || completes);
  nextRow_ = completes ? 0 : firstRow + rowCount;
  convertPictureRows(bgrx, bgrxStride, firstRow, rowCount, luma, lumaStride, chroma, chromaStride,
                     after);
  // After the picture: swscale may write a few pixels past its rows, into the bar on the right.
  if (completes) fillBars(luma, lumaStride, chroma, chromaStride);
}

void FrameConverter::convertRows(const std::uint8_t* bgrx, std::size_t bgrxStride, int firstRow,
                                 int rowCount, std::uint8_t* luma, std::size_t lumaStride,
                                 std::uint8_t* chroma, std::size_t chromaStride, RowsAfter after) {
  TALVENOR_CHECK(convertsRowSpans());
  TALVENOR_CHECK(rowCount > 0 && firstRow >= 0 && firstRow + rowCount <= sourceHeight_);
  assert(firstRow % bandAlignment() == 0);
  assert(rowCount % bandAlignment() == 0 || firstRow + rowCount == sourceHeight_);
  convertPictureRows(bgrx, bgrxStride, firstRow, rowCount, luma, lumaStride, chroma, chromaStride,
                     after);
}

void FrameConverter::convertPictureRows(const std::uint8_t* bgrx, std::size_t bgrxStride,
                                        int firstRow, int rowCount, std::uint8_t* luma,
                                        std::size_t lumaStride, std::uint8_t* chroma,
                                        std::size_t chromaStride, RowsAfter after) {
  const int alignment = bandAlignment();
  // The kernels write two output rows, and a chroma row, per `alignment` source rows as the
  // band comes; swscale writes the whole picture, from its top, with the last band, and
  // AreaScaler each row pair, from the picture's top, once all its source rows are in.
  const bool fromTop = path_ == Path::swscale || path_ == Path::area;
  const int outputRow = fromTop ? 0 : firstRow / alignment * 2;
  const int outputRows = rowCount / alignment * 2;
  std::uint8_t* pictureLuma = luma + static_cast<std::size_t>(picture_.y + outputRow) * lumaStride +
                              static_cast<std::size_t>(picture_.x);
  // One Cb, Cr pair per two columns: the pair for column x starts at byte x.
  std::uint8_t* pictureChroma =
      chroma + static_cast<std::size_t>((picture_.y + outputRow) / 2) * chromaStride +
      static_cast<std::size_t>(picture_.x);
  switch (path_) {
    case Path::unscaled:
      convertBgrxToNv12(bgrx, bgrxStride, pictureLuma, lumaStride, pictureChroma, chromaStride,
                        picture_.width, outputRows, after);
      break;
    case Path::halved:
      convertBgrxToNv12Halved(bgrx, bgrxStride, pictureLuma, lumaStride, pictureChroma,
                              chromaStride, picture_.width, outputRows, after);
      break;
    case Path::twoThirds:
      convertBgrxToNv12TwoThirds(bgrx, bgrxStride, pictureLuma, lumaStride, pictureChroma,
                                 chromaStride, picture_.width, outputRows);
      break;
    case Path::thirds:
      convertBgrxToNv12Thirds(bgrx, bgrxStride, pictureLuma, lumaStride, pictureChroma,
                              chromaStride, picture_.width, outputRows);
      break;
    case Path::area:
      areaScaler_->scaleRows(bgrx, bgrxStride, firstRow, rowCount, pictureLuma, lumaStride,
                             pictureChroma, chromaStride);
      break;
    case Path::swscale:
      scaler_->scaleBand(bgrx, bgrxStride, firstRow, rowCount, pictureLuma, lumaStride,
                         pictureChroma, chromaStride);
      break;
  }
}

void FrameConverter::fillBars(std::uint8_t* luma, std::size_t lumaStride, std::uint8_t* chroma,
                              std::size_t chromaStride) const {
  const auto fill = [](std::uint8_t* plane, std::size_t stride, Rectangle picture, Rectangle frame,
                       std::uint8_t value) {
    const auto width = static_cast<std::size_t>(frame.width);
    const auto left = static_cast<std::size_t>(picture.x);
    const auto right = left + static_cast<std::size_t>(picture.width);
    for (int y = 0; y < frame.height; ++y) {
      std::uint8_t* row = plane + static_cast<std::size_t>(y) * stride;
      if (y < picture.y || y >= picture.y + picture.height) {
        std::memset(row, value, width);
      } else {
        std::memset(row, value, left);
        std::memset(row + right, value, width - right);
      }
    }
  };
  if (picture_ == Rectangle{0, 0, outputWidth_, outputHeight_}) return;
  fill(luma, lumaStride, picture_, Rectangle{0, 0, outputWidth_, outputHeight_}, blackLuma);
  // In chroma bytes: half the rows, the same byte columns (two bytes per two pixels).
  const Rectangle chromaPicture{picture_.x, picture_.y / 2, picture_.width, picture_.height / 2};
  fill(chroma, chromaStride, chromaPicture, Rectangle{0, 0, outputWidth_, outputHeight_ / 2},
       neutralChroma);
}

}  // namespace talvenor::platform::frames
