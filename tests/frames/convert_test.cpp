/*
 * Checks BGRX to NV12 conversion in BT.709 video range against three yardsticks: a floating-point
 * formula, scalar reference kernels, and a whole-picture conversion that band and row-span updates
 * have to reproduce byte for byte. Tests build solid or seeded random pictures, convert them
 * through a kernel or a FrameConverter, and compare planes that were mostly prefilled with a
 * marker value, so skipped and stray writes show. Buffers that end at an unreadable page turn an
 * overrun into a fault. One table of band cases feeds several FrameConverter tests, so a row added
 * there widens all of them. Bands go in from row 0 downwards, and a band at row 0 begins a new
 * frame.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "base/scoped_handle.h"
#include "frames/frame_converter.h"
#include "hwy/targets.h"

namespace talvenor::platform::frames {

using base::Mapping;
namespace {

// ---------------------------------------------------------------------------------------------
// The BT.709 video-range formula in floating point, from its definition.

struct Colour {
  // Initialisers list red first, so {255, 128, 0} is orange, while a pixel in memory is blue,
  // green, red, padding. Code that copies between the two has to swap the order.
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
};

std::string describe(Colour c) {
  // std::to_string promotes the byte to int, so the value is printed as a number and not as a
  // character.
  return "R " + std::to_string(c.r) + " G " + std::to_string(c.g) + " B " + std::to_string(c.b);
}

// Holds unrounded values, so a test can measure how far an integer sample is from the true one:
// rounding to nearest alone may cost up to 0.5.
struct Ycc {
  double y;
  double cb;
  double cr;
};

// Takes doubles so that the average of several pixels can go in without being rounded first. White
// gives 16 + 219 = 235 with both chroma values at 128; pure blue has a luma of 18.4 out of 255, so
// Y is about 31.8 and Cb is 240.
Ycc bt709VideoRange(double r, double g, double b) {
  // Green's weight is what the other two leave of 1, so a grey's luma equals its channel value and
  // both colour differences vanish, up to floating-point error.
  constexpr double kr = 0.2126, kb = 0.0722, kg = 1.0 - kr - kb;
  const double luma = kr * r + kg * g + kb * b;  // 0..255
  // b - luma runs from -255 * (1 - kb) to 255 * (1 - kb). Dividing by twice that bound gives -0.5
  // to 0.5, which 224 spreads over 16 to 240 around 128; the red difference works the same way
  // with kr.
  return {16.0 + 219.0 * luma / 255.0, 128.0 + 224.0 * (b - luma) / (255.0 * 2.0 * (1.0 - kb)),
          128.0 + 224.0 * (r - luma) / (255.0 * 2.0 * (1.0 - kr))};
}

Ycc bt709VideoRange(Colour c) { return bt709VideoRange(c.r, c.g, c.b); }

// Black, white, the primaries, their mixtures and two greys, followed by six pseudo-random
// colours.
std::vector<Colour> testColours() {
  std::vector<Colour> colours = {{0, 0, 0},     {255, 255, 255}, {255, 0, 0},  {0, 255, 0},
                                 {0, 0, 255},   {128, 128, 128}, {40, 40, 40}, {255, 255, 0},
                                 {0, 255, 255}, {255, 0, 255}};
  // The standard fixes this generator's sequence, so a fixed seed gives the same colours on each
  // run and a failure can be repeated.
  std::mt19937 random(709);
  for (int i = 0; i < 6; ++i) {
    // A braced list is evaluated left to right, so the three draws land in red, green and blue in
    // that order. The cast keeps the low 8 bits of each 32-bit draw.
    colours.push_back({static_cast<std::uint8_t>(random()), static_cast<std::uint8_t>(random()),
                       static_cast<std::uint8_t>(random())});
  }
  return colours;
}

// ---------------------------------------------------------------------------------------------
// Pictures and frames.

std::vector<std::uint8_t> solidBgrx(int width, int height, Colour c) {
  // Starting the product with a size_t makes the whole multiplication run in size_t and not in
  // int.
  std::vector<std::uint8_t> bgrx(std::size_t{4} * width * height);
  for (std::size_t i = 0; i < bgrx.size(); i += 4) {
    bgrx[i] = c.b;
    bgrx[i + 1] = c.g;
    bgrx[i + 2] = c.r;
    bgrx[i + 3] = 0x5A;  // padding byte, must be ignored
  }
  return bgrx;
}

// Rows are taken to be 4 * width bytes with no padding, and x and y are not checked. With a width
// of 512, pixel (3, 2) starts at byte (2 * 512 + 3) * 4 = 4108. The fourth byte keeps whatever it
// held.
void setPixel(std::vector<std::uint8_t>& bgrx, int width, int x, int y, Colour c) {
  std::uint8_t* p = bgrx.data() + (static_cast<std::size_t>(y) * width + x) * 4;
  p[0] = c.b;
  p[1] = c.g;
  p[2] = c.r;
}

// An NV12 frame in memory with row padding, prefilled with a value the converter never writes
// on its own, so unwritten bytes show.
struct Frame {
  static constexpr std::uint8_t unwritten = 0x07;  // below video range
  // Odd, so with an even width the stride is odd and rows start at changing alignments. Each row
  // also gets spare bytes in which a write past the picture's edge can be seen.
  static constexpr std::size_t padding = 7;

  // The height has to be even: chroma gets h / 2 rows, one for each pair of luma rows. Its rows
  // are as long as luma rows, since half as many samples come in pairs of Cb and Cr.
  Frame(int w, int h)
      : width(w),
        height(h),
        stride(static_cast<std::size_t>(w) + padding),
        luma(stride * h, unwritten),
        chroma(stride * (h / 2), unwritten) {}

  std::uint8_t y(int x, int row) const { return luma[row * stride + x]; }
  // Four pixels share one chroma pair. For x 5 in row 3 the pair is in chroma row 1, with Cb at
  // byte 4 (lowest bit cleared) and Cr at byte 5 (lowest bit set); x 4 in row 2 finds the same two
  // bytes.
  std::uint8_t cb(int x, int row) const { return chroma[(row / 2) * stride + (x & ~1)]; }
  std::uint8_t cr(int x, int row) const { return chroma[(row / 2) * stride + (x | 1)]; }

  int width;
  int height;
  // Has to stay declared above luma and chroma: members are initialised in declaration order, and
  // both plane sizes are computed from the stride.
  std::size_t stride;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;
};

// Right and bottom edges are exclusive: a rectangle at x 240 with a width of 1440 holds columns
// 240 to 1679, and column 1680 already belongs to the bar.
bool contains(const Rectangle& r, int x, int y) {
  return x >= r.x && x < r.x + r.width && y >= r.y && y < r.y + r.height;
}

// Both ends are included, and chroma reaches 240 where luma stops at 235. The marker value for
// unwritten bytes, 7, fails here too, so a sample the converter skipped is caught.
bool inVideoRange(int y, int cb, int cr) {
  return y >= 16 && y <= 235 && cb >= 16 && cb <= 240 && cr >= 16 && cr <= 240;
}

// Checks that the picture has the colour (within one code value, and in video range) and
// everything else is video black. Stops at the first wrong sample of each kind to keep failures
// readable.
void expectPictureOnBlack(const Frame& frame, const Rectangle& picture, Colour colour) {
  const Ycc want = bt709VideoRange(colour);
  bool reportedPicture = false, reportedBar = false;
  for (int y = 0; y < frame.height; ++y) {
    for (int x = 0; x < frame.width; ++x) {
      const int gotY = frame.y(x, y), gotCb = frame.cb(x, y), gotCr = frame.cr(x, y);
      if (contains(picture, x, y)) {
        // The range is tested apart from the tolerance because the tolerance alone would let
        // values escape: for black, a Y of 15 is within one of the wanted 16 but below video
        // range.
        if (!reportedPicture &&
            (std::abs(gotY - want.y) > 1.0 || std::abs(gotCb - want.cb) > 1.0 ||
             std::abs(gotCr - want.cr) > 1.0 || !inVideoRange(gotY, gotCb, gotCr))) {
          ADD_FAILURE() << "picture at " << x << "," << y << ": Y " << gotY << " Cb " << gotCb
                        << " Cr " << gotCr << ", want " << want.y << " " << want.cb << " "
                        << want.cr;
          reportedPicture = true;
        }
      } else if (!reportedBar && (gotY != 16 || gotCb != 128 || gotCr != 128)) {
        // Bars get no tolerance. Chroma is looked up for each pixel, so a pair shared by bar and
        // picture would fail on one side or the other; picture edges therefore have to lie on even
        // positions.
        ADD_FAILURE() << "bar at " << x << "," << y << ": Y " << gotY << " Cb " << gotCb << " Cr "
                      << gotCr << ", want 16 128 128";
        reportedBar = true;
      }
    }
  }
  // Padding is checked after the last row as well, because a Frame allocates full strides for each
  // row. A failure here returns from this helper only, and the calling test goes on.
  for (int y = 0; y < frame.height; ++y) {
    for (std::size_t i = 0; i < Frame::padding; ++i) {
      ASSERT_EQ(Frame::unwritten, frame.luma[y * frame.stride + frame.width + i])
          << "luma row padding written, row " << y;
      // Two luma rows map to one chroma row, so looking at even y alone visits each chroma row
      // once.
      if (y % 2 == 0) {
        ASSERT_EQ(Frame::unwritten, frame.chroma[y / 2 * frame.stride + frame.width + i])
            << "chroma row padding written, row " << y / 2;
      }
    }
  }
}

// Returns null when creation fails, so callers assert the pointer before using it. That assertion
// has to be in the test itself, since a fatal gtest assertion needs a function that returns void.
std::unique_ptr<FrameConverter> makeConverter(int sourceWidth, int sourceHeight, int outputWidth,
                                              int outputHeight, int scalerThreads = 1) {
  auto made =
      FrameConverter::create(sourceWidth, sourceHeight, outputWidth, outputHeight, {scalerThreads});
  // The streamed message is evaluated only when the expectation fails, so error() is not called on
  // a successful result.
  EXPECT_TRUE(made.ok()) << made.error().localizedDescription;
  return made.ok() ? std::move(made).value() : nullptr;
}

// Memory followed by an inaccessible page. By default the last byte lies right before that page,
// so any read or write past the end faults at once; with a start offset the memory starts that
// many bytes past a page boundary instead.
class GuardedBuffer {
 public:
  explicit GuardedBuffer(std::size_t size, std::optional<std::size_t> startOffset = std::nullopt) {
    const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to whole pages. With 4096-byte pages, 100 bytes need one accessible page, and so
    // do 100 bytes at offset 3; 4095 bytes at offset 3 need two.
    const std::size_t accessible = (size + startOffset.value_or(0) + page - 1) / page * page;
    const std::size_t mappedBytes = accessible + page;
    void* mapped =
        mmap(nullptr, mappedBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    // A constructor has no result to report with, and callers use data() without testing it for
    // null, so the process ends here with the system's reason.
    if (mapped == MAP_FAILED ||
        mprotect(static_cast<std::uint8_t*>(mapped) + accessible, page, PROT_NONE) != 0) {
      std::perror("guard page");
      std::abort();
    }
    mapping_.reset({mapped, mappedBytes});
    auto* base = static_cast<std::uint8_t*>(mapped);
    // Without an offset the size decides the alignment: 100 bytes on a 4096-byte page start at
    // 3996. With an offset there may be slack between the last byte and the guard page, so a short
    // overrun need not fault.
    data_ = startOffset ? base + *startOffset : base + accessible - size;
    size_ = size;
  }

  std::uint8_t* data() { return data_; }
  std::size_t size() const { return size_; }
  // A copy that gtest can compare and print. The braces pick the iterator-range constructor, since
  // pointers do not convert to bytes and so cannot form a list of elements.
  std::vector<std::uint8_t> bytes() const { return {data_, data_ + size_}; }

 private:
  Mapping mapping_;
  std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

// Bytes a plane of `rows` rows spans when its last row has no padding.
std::size_t planeSpan(int rows, std::size_t stride, std::size_t rowBytes) {
  // Needs at least one row. For 18 rows of 34 bytes at stride 35 it is 17 * 35 + 34 = 629 and not
  // 630, so in a buffer that ends at a guard page even one byte of padding after the last row is
  // out of reach.
  return static_cast<std::size_t>(rows - 1) * stride + rowBytes;
}

// ---------------------------------------------------------------------------------------------
// The exact converter's colours.

// Every 8-bit colour, as a uniform 2x2 block so chroma sees it alone: the fixed-point formula
// must round to nearest (within its 0.51 budget), greys must carry no colour at all, and the
// range must end exactly at 16 and 235.
TEST(ExactConversion, EveryColourRoundsToTheNearestCodeValue) {
  constexpr int side = 512;  // B along x, G along y, both repeated twice
  std::vector<std::uint8_t> bgrx(std::size_t{4} * side * side);
  // The planes hold the 65536 combinations of green and blue for a single red value and are
  // overwritten for the next, which covers 16777216 colours without storing them at once.
  std::vector<std::uint8_t> luma(std::size_t{side} * side), chroma(std::size_t{side} * side / 2);
  double worst = 0;
  Colour worstColour;
  for (int r = 0; r < 256; ++r) {
    for (int y = 0; y < side; ++y) {
      for (int x = 0; x < side; ++x) {
        setPixel(bgrx, side, x, y,
                 {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(y / 2),
                  static_cast<std::uint8_t>(x / 2)});
      }
    }
    convertBgrxToNv12(bgrx.data(), std::size_t{4} * side, luma.data(), side, chroma.data(), side,
                      side, side);
    for (int g = 0; g < 256; ++g) {
      for (int b = 0; b < 256; ++b) {
        const Colour c{static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(g),
                       static_cast<std::uint8_t>(b)};
        const Ycc want = bt709VideoRange(c);
        // Luma rows 2g and 2g + 1 share chroma row g, and Cb sits at the even byte 2b with Cr
        // after it. For g 3 and b 5, luma is read at 6 * 512 + 10 = 3082 and chroma at 3 * 512 +
        // 10 = 1546.
        const std::size_t at = static_cast<std::size_t>(g) * side + 2 * static_cast<std::size_t>(b);
        const double error =
            std::max({std::abs(luma[2 * g * side + 2 * b] - want.y), std::abs(chroma[at] - want.cb),
                      std::abs(chroma[at + 1] - want.cr)});
        // Keeps the largest error over the three planes and asserts once at the end, so a failure
        // names the worst colour and not merely the first one over the limit.
        if (error > worst) {
          worst = error;
          worstColour = c;
        }
        // Greys are held to exactly 128, stricter than the tolerance: a converter that is off by a
        // hair in the wrong direction could otherwise round to 127 or 129 and tint them.
        if (r == g && g == b) {
          ASSERT_EQ(128, chroma[at]) << "grey " << r;
          ASSERT_EQ(128, chroma[at + 1]) << "grey " << r;
        }
        if (r == g && g == b && (r == 0 || r == 255)) {
          ASSERT_EQ(r == 0 ? 16 : 235, luma[2 * g * side + 2 * b]);
        }
      }
    }
  }
  // Rounding to nearest accounts for 0.5 of this, which leaves 0.01 for the error of the
  // fixed-point coefficients.
  EXPECT_LE(worst, 0.51) << "worst colour " << describe(worstColour);
}

// A block of four different colours gets the chroma of their average colour.
TEST(ExactConversion, ChromaIsThatOfTheAverageColourOfEachBlock) {
  constexpr int width = 256, height = 256;
  std::vector<std::uint8_t> bgrx(std::size_t{4} * width * height);
  std::mt19937 random(42);
  // The padding byte is random too, so a converter that let it into a sum would miss the expected
  // values.
  for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> luma(std::size_t{width} * height),
      chroma(std::size_t{width} * height / 2);
  convertBgrxToNv12(bgrx.data(), std::size_t{4} * width, luma.data(), width, chroma.data(), width,
                    width, height);
  for (int y = 0; y < height; y += 2) {
    for (int x = 0; x < width; x += 2) {
      double sum[3] = {0, 0, 0};  // B, G, R
      for (int i = 0; i < 4; ++i) {
        // i walks the block as top left, top right, bottom left, bottom right: i / 2 is the row
        // offset and i % 2 the column offset.
        const std::uint8_t* p =
            &bgrx[(static_cast<std::size_t>(y + i / 2) * width + x + i % 2) * 4];
        for (int channel = 0; channel < 3; ++channel) sum[channel] += p[channel];
        const Ycc pixel = bt709VideoRange(p[2], p[1], p[0]);
        ASSERT_LE(std::abs(luma[(y + i / 2) * width + x + i % 2] - pixel.y), 0.51);
      }
      // The sums are in memory order, blue first, while the formula takes red first, hence the
      // reversed indices. Dividing as doubles keeps quarters: a sum of 511 gives 127.75.
      const Ycc want = bt709VideoRange(sum[2] / 4, sum[1] / 4, sum[0] / 4);
      const std::size_t at = static_cast<std::size_t>(y / 2) * width + x;
      ASSERT_LE(std::abs(chroma[at] - want.cb), 0.51) << "block " << x << "," << y;
      ASSERT_LE(std::abs(chroma[at + 1] - want.cr), 0.51) << "block " << x << "," << y;
    }
  }
}

using Kernel = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t, std::uint8_t*,
                        std::size_t, int, int);

// A source side is numerator / denominator times the output's.
struct Ratio {
  // Two thirds is {3, 2}: an output 34 wide reads a source 51 wide. The output size times the
  // numerator has to divide evenly, or the source would be cut short.
  int numerator;
  int denominator;
};

// The colour of the source area [x0, x1) x [y0, y1), in source pixels, each pixel weighted by
// how much of it the area covers: the area filter, from its definition.
Ycc areaAverage(const std::vector<std::uint8_t>& bgrx, int sourceWidth, double x0, double x1,
                double y0, double y1) {
  // Pixel p covers [p, p + 1). Shrinking 2603 columns to 12 makes each output pixel 216.92 columns
  // wide, so the first takes columns 0 to 215 whole and 0.92 of column 216. The outer maximum
  // turns a pixel that the area misses into weight 0.
  const auto overlap = [](double from, double to, int pixel) {
    return std::max(0.0, std::min(to, pixel + 1.0) - std::max(from, static_cast<double>(pixel)));
  };
  double sum[3] = {0, 0, 0}, weights = 0;  // B, G, R
  // The cast rounds down, as the bounds are not negative, so the loop begins with the pixel that
  // holds the left or top edge. It goes on while a pixel starts before the far edge, which takes
  // in the last, partly covered one.
  for (int y = static_cast<int>(y0); y < y1; ++y) {
    for (int x = static_cast<int>(x0); x < x1; ++x) {
      const double w = overlap(x0, x1, x) * overlap(y0, y1, y);
      const std::uint8_t* p = &bgrx[(static_cast<std::size_t>(y) * sourceWidth + x) * 4];
      for (int channel = 0; channel < 3; ++channel) sum[channel] += w * p[channel];
      // Dividing by the weights actually added makes the result a true average whatever the area's
      // size, and cancels small rounding errors at its edges.
      weights += w;
    }
  }
  return bt709VideoRange(sum[2] / weights, sum[1] / weights, sum[0] / weights);
}

// Converts a whole picture of the source's size into a picture of the output's size, both
// without row padding.
using PictureScaler =
    std::function<void(const std::uint8_t* bgrx, int sourceWidth, int sourceHeight,
                       std::uint8_t* luma, std::uint8_t* chroma, int width, int height)>;

PictureScaler fusedKernel(Kernel kernel) {
  // The function pointer is captured by value because the returned object outlives this call. The
  // source height goes unused: a kernel derives the rows it reads from the output height and its
  // own fixed ratio.
  return [kernel](const std::uint8_t* bgrx, int sourceWidth, int, std::uint8_t* luma,
                  std::uint8_t* chroma, int width, int height) {
    kernel(bgrx, 4 * static_cast<std::size_t>(sourceWidth), luma, width, chroma, width, width,
           height);
  };
}

// FrameConverter on a source whose fitted picture fills the output.
void convertFilling(const std::uint8_t* bgrx, int sourceWidth, int sourceHeight, std::uint8_t* luma,
                    std::uint8_t* chroma, int width, int height) {
  auto made = FrameConverter::create(sourceWidth, sourceHeight, width, height);
  ASSERT_TRUE(made.ok());
  // The caller maps output pixel x straight to source column x * scale, which holds only without
  // bars. A failure ends this helper and not the test, which then finds planes still at zero.
  ASSERT_EQ((Rectangle{0, 0, width, height}), (*made)->picture());
  (*made)->convert(bgrx, 4 * static_cast<std::size_t>(sourceWidth), luma, width, chroma, width);
}

// The area-averaging paths are the area filter: each output pixel has the luma of the average
// colour of the source area it covers (partly covered pixels weighing by the part), each chroma
// pair the chroma of its 2x2 block's area, and no pixel moves.
TEST(ScalingConversion, EachPixelIsTheFormulaOfItsSourceAreaAverage) {
  struct Case {
    const char* description;
    PictureScaler scale;
    int sourceWidth, sourceHeight, width, height;
    double tolerance;  // code values
  };
  const Case cases[] = {
      {"halved", fusedKernel(convertBgrxToNv12Halved), 192, 128, 96, 64, 0.51},
      // The division by 9 may lose up to 1/128 more.
      {"two thirds", fusedKernel(convertBgrxToNv12TwoThirds), 144, 96, 96, 64, 0.51 + 1.0 / 128},
      {"a third", fusedKernel(convertBgrxToNv12Thirds), 288, 192, 96, 64, 0.51 + 1.0 / 128},
      // Averages rounded to 1/256 code value first.
      {"far smaller than the source, partly covered pixels", convertFilling, 2603, 1697, 12, 8,
       0.51 + 1.0 / 256},
      {"far smaller than the source, a pixel per row", convertFilling, 6000, 2, 40, 2,
       0.51 + 1.0 / 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    const int sourceWidth = c.sourceWidth, width = c.width, height = c.height;
    // Source pixels per output pixel on this axis. It need not be whole: 2603 / 12 is about
    // 216.92, while 6000 / 40 is exactly 150.
    const double scaleX = double{1.0} * sourceWidth / width;
    const double scaleY = double{1.0} * c.sourceHeight / height;
    std::vector<std::uint8_t> bgrx(std::size_t{4} * sourceWidth * c.sourceHeight);
    std::mt19937 random(2);
    for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height),
        chroma(static_cast<std::size_t>(width) * height / 2);
    c.scale(bgrx.data(), sourceWidth, c.sourceHeight, luma.data(), chroma.data(), width, height);
    for (int y = 0; y < height; ++y) {
      for (int x = 0; x < width; ++x) {
        const Ycc pixel = areaAverage(bgrx, sourceWidth, x * scaleX, (x + 1) * scaleX, y * scaleY,
                                      (y + 1) * scaleY);
        ASSERT_LE(std::abs(luma[y * width + x] - pixel.y), c.tolerance)
            << "pixel " << x << "," << y;
        if (x % 2 == 0 && y % 2 == 0) {
          // A chroma pair covers two output pixels each way, so its source area is twice as wide
          // and high as a pixel's. Averaging that area directly keeps the expectation free of the
          // rounding in the four luma samples.
          const Ycc block = areaAverage(bgrx, sourceWidth, x * scaleX, (x + 2) * scaleX, y * scaleY,
                                        (y + 2) * scaleY);
          const std::size_t at = static_cast<std::size_t>(y / 2) * width + x;
          ASSERT_LE(std::abs(chroma[at] - block.cb), c.tolerance) << "block " << x << "," << y;
          ASSERT_LE(std::abs(chroma[at + 1] - block.cr), c.tolerance) << "block " << x << "," << y;
        }
      }
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The vector kernels against the scalar reference, on every instruction set this CPU runs.

struct LayoutCase {
  const char* description;
  int width;
  int height;
  // In the output's three planes and the source alike, padding is given per plane, so strides can
  // differ from one another and from the width.
  std::size_t bgrxPadding = 0;  // bytes after each row
  std::size_t lumaPadding = 0;
  std::size_t chromaPadding = 0;
};

// Widths of 18, 34 and 66 are 16, 32 and 64 bytes plus 2, which leaves one chroma pair over after
// whole vectors. Widths and heights are even, as NV12 needs, which also keeps the 3:2 source sizes
// whole.
const LayoutCase layoutCases[] = {
    {"smallest picture", 2, 2},
    {"narrower than a vector", 6, 4},
    {"one vector and a tail for 128-bit vectors", 18, 2},
    {"one vector and a tail for 256-bit vectors", 34, 18},
    {"exactly 64 pixels", 64, 2},
    {"a tail for 512-bit vectors", 66, 6},
    {"full HD plus two", 1922, 1082},
    {"odd strides", 34, 18, 3, 1, 5},
    {"odd strides, wide", 1922, 8, 13, 3, 1},
};

// Where each plane goes: against a guard page, or at odd distances from any alignment.
struct Placement {
  const char* description;
  // An empty offset puts the end of the plane at the guard page; a number puts its start that many
  // bytes past a page boundary.
  std::optional<std::size_t> bgrxOffset, lumaOffset, chromaOffset;
};

const Placement placements[] = {
    {"planes end at a guard page", std::nullopt, std::nullopt, std::nullopt},
    {"unaligned starts", 1, 3, 5},
    {"unaligned by a pixel and a half", 6, 1, 2},
};

void expectPaddingUntouched(const std::vector<std::uint8_t>& plane, int rows, std::size_t stride,
                            std::size_t rowBytes) {
  // Stops before the last row, because these planes end with its pixels and have no padding after
  // it. With one row, or a stride equal to the row's bytes, there is nothing to check.
  for (int y = 0; y + 1 < rows; ++y) {
    for (std::size_t i = y * stride + rowBytes; i < (y + 1) * stride; ++i) {
      ASSERT_EQ(Frame::unwritten, plane[i]) << "padding of row " << y;
    }
  }
}

class VectorKernel : public testing::TestWithParam<std::int64_t> {
 protected:
  // Limits Highway's run-time choice to the one instruction set in the parameter, so each test
  // instance exercises that version of the kernels even on a CPU that would pick a wider one.
  void SetUp() override { hwy::SetSupportedTargetsForTest(GetParam()); }
  // Zero lifts the limit and restores normal detection. Without it, tests that run later in this
  // process would stay on the last instruction set tried.
  void TearDown() override { hwy::SetSupportedTargetsForTest(0); }
};

// Runs kernel and reference on every layout and placement; layouts give the output's size, the
// source's is that times the ratio.
void expectReferenceBytesOnAnyLayout(Kernel kernel, Kernel reference, Ratio ratio) {
  for (const LayoutCase& layout : layoutCases) {
    SCOPED_TRACE(layout.description);
    const auto width = static_cast<std::size_t>(layout.width);
    // Multiplies before dividing: 4 * 34 * 3 / 2 is 204 bytes, the 51 source pixels wanted,
    // whereas 3 / 2 on its own would round down to 1.
    const std::size_t sourceRowBytes = 4 * width * ratio.numerator / ratio.denominator;
    const int sourceRows = layout.height * ratio.numerator / ratio.denominator;
    const std::size_t bgrxStride = sourceRowBytes + layout.bgrxPadding;
    const std::size_t lumaStride = width + layout.lumaPadding;
    const std::size_t chromaStride = width + layout.chromaPadding;
    const std::size_t bgrxSpan = planeSpan(sourceRows, bgrxStride, sourceRowBytes);
    const std::size_t lumaSpan = planeSpan(layout.height, lumaStride, width);
    const std::size_t chromaSpan = planeSpan(layout.height / 2, chromaStride, width);
    // A third each of 0, 255 and anything: the extremes are where 16-bit sums would overflow.
    std::vector<std::uint8_t> source(bgrxSpan);
    // The seed comes from the layout, so layouts differ in content and yet repeat from run to run.
    // The same source then serves each placement.
    std::mt19937 random(layout.width * 31 + layout.height);
    for (auto& byte : source) {
      const auto value = static_cast<std::uint8_t>(random());
      byte = value % 3 == 0 ? 0 : value % 3 == 1 ? 255 : value;
    }

    for (const Placement& placement : placements) {
      SCOPED_TRACE(placement.description);
      GuardedBuffer bgrx(bgrxSpan, placement.bgrxOffset);
      std::memcpy(bgrx.data(), source.data(), bgrxSpan);
      GuardedBuffer luma(lumaSpan, placement.lumaOffset);
      GuardedBuffer chroma(chromaSpan, placement.chromaOffset);
      // The reference writes with the same strides as the kernel, so the planes can be compared as
      // a whole, padding included.
      GuardedBuffer referenceLuma(lumaSpan), referenceChroma(chromaSpan);
      // Both sides start from the same marker, so a byte the kernel skips keeps the marker while
      // the reference's copy holds a real sample, and the comparison shows it.
      for (GuardedBuffer* plane : {&luma, &chroma, &referenceLuma, &referenceChroma}) {
        std::memset(plane->data(), Frame::unwritten, plane->size());
      }

      kernel(bgrx.data(), bgrxStride, luma.data(), lumaStride, chroma.data(), chromaStride,
             layout.width, layout.height);
      reference(bgrx.data(), bgrxStride, referenceLuma.data(), lumaStride, referenceChroma.data(),
                chromaStride, layout.width, layout.height);

      EXPECT_EQ(referenceLuma.bytes(), luma.bytes());
      EXPECT_EQ(referenceChroma.bytes(), chroma.bytes());
      // Equality with the reference does not cover this: if both wrote the same bytes into the
      // padding, the planes would still match.
      expectPaddingUntouched(luma.bytes(), layout.height, lumaStride, width);
      expectPaddingUntouched(chroma.bytes(), layout.height / 2, chromaStride, width);
    }
  }
}

TEST_P(VectorKernel, GivesTheReferenceBytesOnAnyLayout) {
  expectReferenceBytesOnAnyLayout(convertBgrxToNv12, convertBgrxToNv12Reference, {1, 1});
}

TEST_P(VectorKernel, HalvingGivesTheReferenceBytesOnAnyLayout) {
  // The ratio has to be the kernel's own, because it sizes the source buffer: for a 34x18 output,
  // {2, 1} provides 68x36 pixels, and a smaller ratio would send the kernel into the guard page.
  expectReferenceBytesOnAnyLayout(convertBgrxToNv12Halved, convertBgrxToNv12HalvedReference,
                                  {2, 1});
}

TEST_P(VectorKernel, TwoThirdsGivesTheReferenceBytesOnAnyLayout) {
  expectReferenceBytesOnAnyLayout(convertBgrxToNv12TwoThirds, convertBgrxToNv12TwoThirdsReference,
                                  {3, 2});
}

TEST_P(VectorKernel, ThirdsGivesTheReferenceBytesOnAnyLayout) {
  expectReferenceBytesOnAnyLayout(convertBgrxToNv12Thirds, convertBgrxToNv12ThirdsReference,
                                  {3, 1});
}

// Makes one run per instruction set that the CPU supports and the program was built for, so the
// number of tests depends on the machine.
INSTANTIATE_TEST_SUITE_P(EveryTarget, VectorKernel,
                         testing::ValuesIn(hwy::SupportedAndGeneratedTargets()),
                         [](const testing::TestParamInfo<std::int64_t>& target) {
                           return std::string(hwy::TargetName(target.param));
                         });

// ---------------------------------------------------------------------------------------------
// Where the picture goes.

struct FitCase {
  const char* description;
  int sourceWidth, sourceHeight, outputWidth, outputHeight;
  Rectangle expected;
};

TEST(FitRectangle, CentresThePictureAtEvenPositionsWithItsAspectRatio) {
  // The tighter side fills the output and the other follows. 1024x768 into 1920x1080 gives 1080 *
  // 1024 / 768 = 1440 columns, leaving 240 on each side. For 1001x667 into 640x480 the height is
  // 426.4, taken as 426; half the gap of 54 is 27, which becomes the even 26 above and leaves 28
  // below.
  const FitCase cases[] = {
      {"same size", 1366, 768, 1366, 768, {0, 0, 1366, 768}},
      {"same aspect ratio", 3840, 2160, 1280, 720, {0, 0, 1280, 720}},
      {"4:3 into 16:9, bars left and right", 1024, 768, 1920, 1080, {240, 0, 1440, 1080}},
      {"16:9 into 4:3, bars top and bottom", 1920, 1080, 1024, 768, {0, 96, 1024, 576}},
      {"portrait into landscape", 1080, 1920, 1920, 1080, {656, 0, 608, 1080}},
      {"unscaled with bars top and bottom", 1280, 1024, 1280, 1080, {0, 28, 1280, 1024}},
      {"odd source, gap split 26 and 28", 1001, 667, 640, 480, {0, 26, 640, 426}},
      {"odd source one pixel larger than the output", 1921, 1081, 1920, 1080, {0, 0, 1920, 1080}},
      {"extreme aspect keeps 2 rows", 8000, 10, 64, 64, {0, 30, 64, 2}},
      {"extreme aspect keeps 2 columns", 1, 1000, 64, 64, {30, 0, 2, 64}},
  };
  for (const FitCase& c : cases) {
    SCOPED_TRACE(c.description);
    const Rectangle fit =
        fitRectangle(c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight);
    EXPECT_EQ(c.expected.x, fit.x);
    EXPECT_EQ(c.expected.y, fit.y);
    EXPECT_EQ(c.expected.width, fit.width);
    EXPECT_EQ(c.expected.height, fit.height);
  }
}

TEST(FitRectangle, HoldsItsPromisesForAnySizes) {
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    // Sources run from 1 to 5000 on a side, odd sizes included, while outputs are even, from 2 to
    // 8192.
    const int sourceWidth = 1 + static_cast<int>(random() % 5000);
    const int sourceHeight = 1 + static_cast<int>(random() % 5000);
    const int outputWidth = 2 * (1 + static_cast<int>(random() % 4096));
    const int outputHeight = 2 * (1 + static_cast<int>(random() % 4096));
    SCOPED_TRACE(std::to_string(sourceWidth) + "x" + std::to_string(sourceHeight) + " into " +
                 std::to_string(outputWidth) + "x" + std::to_string(outputHeight));
    const Rectangle fit = fitRectangle(sourceWidth, sourceHeight, outputWidth, outputHeight);
    ASSERT_EQ(0, fit.x % 2);
    ASSERT_EQ(0, fit.y % 2);
    ASSERT_EQ(0, fit.width % 2);
    ASSERT_EQ(0, fit.height % 2);
    ASSERT_GE(fit.width, 2);
    ASSERT_GE(fit.height, 2);
    ASSERT_LE(fit.x + fit.width, outputWidth);
    ASSERT_LE(fit.y + fit.height, outputHeight);
    // Rounding the centre to an even position moves the picture by at most one pixel, which takes
    // one from one gap and adds one to the other, as with 26 and 28.
    ASSERT_LE(std::abs((outputWidth - fit.x - fit.width) - fit.x), 2);
    ASSERT_LE(std::abs((outputHeight - fit.y - fit.height) - fit.y), 2);
    // One side fills the output; the other is within a pixel of the aspect ratio unless it
    // had to be kept at 2 pixels.
    const std::int64_t w = fit.width, h = fit.height;
    // Compares the ratios without dividing: a difference of at most sourceHeight means that w is
    // within 1 of sourceWidth * h / sourceHeight. For 1080x1920 shown as 608x1080 it is 1167360 -
    // 1166400 = 960, half of 1920 and so half a pixel.
    const bool widthWithinAPixel = std::abs(w * sourceHeight - sourceWidth * h) <= sourceHeight;
    const bool heightWithinAPixel = std::abs(h * sourceWidth - sourceHeight * w) <= sourceWidth;
    const bool widthFills = fit.width == outputWidth, heightFills = fit.height == outputHeight;
    ASSERT_TRUE(widthFills || heightFills);
    // When both sides fill the output, either may be the one derived from the other, so it is
    // enough that one of them fits the aspect ratio.
    if (widthFills && heightFills) {
      ASSERT_TRUE(widthWithinAPixel || heightWithinAPixel);
    } else if (heightFills) {
      // The filled side is given and the other is derived, so just the derived one is tested. A
      // width of 2 is exempt because the true width may be far smaller, as with 1x1000 into 64x64.
      ASSERT_TRUE(widthWithinAPixel || fit.width == 2);
    } else {
      ASSERT_TRUE(heightWithinAPixel || fit.height == 2);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// FrameConverter.

// How a picture of `height` rows is cut into bands: the rows of each, in order.
using BandPlan = std::vector<int> (*)(int height, int alignment);

// Bands of `rows` rows, the last of what remains.
std::vector<int> bandsOf(int height, int rows) {
  std::vector<int> bands;
  // The step reads the band just pushed, so back() is not called on an empty vector. A height of
  // 10 in bands of 4 gives 4, 4, 2, and a height of 0 gives none. rows has to be positive, or the
  // loop would not advance.
  for (int row = 0; row < height; row += bands.back()) {
    bands.push_back(std::min(rows, height - row));
  }
  return bands;
}

std::vector<int> bandsOfOneAlignment(int height, int alignment) {
  return bandsOf(height, alignment);
}

std::vector<int> bandsOfThreeAlignments(int height, int alignment) {
  return bandsOf(height, 3 * alignment);
}

// Sizes that vary from band to band, then a last band of one alignment.
std::vector<int> mixedBandsEndingShort(int height, int alignment) {
  constexpr int multiples[] = {2, 5, 1, 3};
  std::vector<int> bands;
  int row = 0;
  // Holds back one alignment of rows for the final band. For a height of 30 and an alignment of 2,
  // the loop yields 4, 10, 2, 6, 4 and then a clipped 2, which makes 28.
  for (std::size_t i = 0; row < height - alignment; ++i, row += bands.back()) {
    bands.push_back(std::min(multiples[i % 4] * alignment, height - alignment - row));
  }
  // One alignment is left here, 2 rows in the example of 30. If the height is no more than one
  // alignment, the loop does not run and this is the whole picture.
  bands.push_back(height - row);
  return bands;
}

std::vector<int> oneBand(int height, int) { return {height}; }

// Converts bgrx (rows of 4 * sourceWidth bytes) band by band into frame.
void convertInBands(FrameConverter& converter, const std::vector<std::uint8_t>& bgrx,
                    int sourceWidth, const std::vector<int>& bands, Frame& frame) {
  const std::size_t stride = std::size_t{4} * sourceWidth;
  int row = 0;
  for (const int rows : bands) {
    // The source pointer moves to the band's first row, but the planes stay those of the whole
    // frame: the converter works out from the row number where its output goes. The bands may add
    // up to less than the picture, which leaves the frame unfinished.
    converter.convertBand(bgrx.data() + row * stride, stride, row, rows, frame.luma.data(),
                          frame.stride, frame.chroma.data(), frame.stride);
    row += rows;
  }
}

// Callers pass different seeds to get pictures that differ from each other and the same seed to
// get the same bytes again.
std::vector<std::uint8_t> randomBgrx(int width, int height, unsigned seed) {
  std::vector<std::uint8_t> bgrx(std::size_t{4} * width * height);
  std::mt19937 random(seed);
  for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
  return bgrx;
}

struct PathCase {
  const char* description;
  int sourceWidth, sourceHeight, outputWidth, outputHeight;
  int scalerThreads = 1;
};

TEST(FrameConverter, SolidColoursMatchTheFormulaWithinOneOnEveryPath) {
  // The picture's ratio to the source decides the path, so sizes are chosen for exact ratios of 1,
  // 2, 3/2 and 3, for ratios near them and for extreme ones. The tolerance of one code value holds
  // for the paths through swscale as well as the exact ones.
  const PathCase cases[] = {
      {"unscaled", 640, 360, 640, 360},
      {"halved", 1280, 720, 640, 360},
      {"halved, 4K to full HD", 3840, 2160, 1920, 1080},
      {"halved, narrower than a vector", 28, 12, 14, 6},
      {"halved, asked for slice threads", 1280, 720, 640, 360, 4},
      {"two thirds, full HD to 720p", 1920, 1080, 1280, 720},
      {"two thirds, narrower than a vector", 24, 18, 16, 12},
      {"a third, 4K to 720p", 3840, 2160, 1280, 720},
      {"a third, narrower than a vector", 42, 24, 14, 8},
      {"non-integer downscale", 1366, 768, 1280, 720},
      {"enlarged", 640, 360, 1024, 576},
      {"odd source", 1001, 667, 640, 480},
      {"non-integer downscale on slice threads", 1366, 768, 1280, 720, 4},
      {"non-integer downscale, odd source on slice threads", 1367, 769, 1280, 720, 4},
      // Pictures two rows high: one chroma row, where swscale's vertical filter has one tap.
      {"two rows, full HD to 2x2", 1920, 1080, 2, 2},
      {"two rows, full HD to 1000x2", 1920, 1080, 1000, 2},
      {"two rows, full HD to 8192x2", 1920, 1080, 8192, 2},
      {"two rows, 8K wide to 8192x2", 8192, 4, 8192, 2},
      {"two rows, wide strip to a square", 8000, 10, 64, 64},
      {"two rows, odd wide strip on slice threads", 8001, 11, 64, 64, 3},
      {"two rows, halved", 2000, 4, 1000, 2},
      {"two rows, two thirds", 1500, 3, 1000, 2},
      {"two rows, a third", 3000, 6, 1000, 2},
      {"two rows, unscaled", 1000, 2, 1000, 2},
      {"two rows, enlarged from one", 7, 1, 14, 2},
      {"two rows, odd source", 1001, 3, 640, 2},
      {"far smaller than the source, 4K to 16x8", 3840, 2160, 16, 8},
      {"far smaller than an odd source", 1921, 1081, 2, 2},
      {"far smaller than a one-row source, enlarged down", 32767, 1, 64, 2},
      {"just within one swscale pass", 4000, 1000, 16, 4},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    // One converter takes the colours in turn, so anything left over from the previous colour
    // would show up in the next frame, which itself starts from the marker value.
    for (const Colour colour : testColours()) {
      SCOPED_TRACE(describe(colour));
      const std::vector<std::uint8_t> bgrx = solidBgrx(c.sourceWidth, c.sourceHeight, colour);
      Frame frame(c.outputWidth, c.outputHeight);
      converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, frame.luma.data(),
                         frame.stride, frame.chroma.data(), frame.stride);
      expectPictureOnBlack(frame, converter->picture(), colour);
    }
  }
}

struct LetterboxCase {
  const char* description;
  int sourceWidth, sourceHeight, outputWidth, outputHeight;
  Rectangle picture;
  // False where the picture has the source's own size, even if bars surround it, as with 1280x1024
  // in 1280x1080.
  bool scales;
  int scalerThreads = 1;
};

TEST(FrameConverter, FillsTheBarsWithVideoBlack) {
  // What counts for the ratio is the fitted picture and not the output: 1280x960 into 1280x480
  // keeps the output's width equal to the source's, yet the picture is 640x480, exactly half, with
  // 320 columns of bar on each side.
  const LetterboxCase cases[] = {
      {"4:3 into 16:9", 640, 480, 1280, 720, {160, 0, 960, 720}, true},
      {"16:9 into 4:3", 1280, 720, 640, 480, {0, 60, 640, 360}, true},
      {"non-integer downscale with bars", 1366, 768, 1280, 1024, {0, 152, 1280, 720}, true},
      {"odd source", 641, 479, 1280, 720, {158, 0, 964, 720}, true},
      {"unscaled picture with bars", 1280, 1024, 1280, 1080, {0, 28, 1280, 1024}, false},
      {"halved with bars left and right", 1280, 960, 1280, 480, {320, 0, 640, 480}, true},
      {"halved with bars top and bottom", 2560, 1440, 1280, 1024, {0, 152, 1280, 720}, true},
      {"two thirds with bars left and right", 1440, 1080, 1280, 720, {160, 0, 960, 720}, true},
      {"a third with bars top and bottom", 1920, 1080, 640, 480, {0, 60, 640, 360}, true},
      {"4:3 into 16:9 on slice threads", 640, 480, 1280, 720, {160, 0, 960, 720}, true, 3},
  };
  // Its Cb is about 59 and its Cr about 189, both far from the bars' 128 and from each other, so
  // swapped channels or a bar that runs into the picture cannot pass.
  const Colour orange{255, 128, 0};
  for (const LetterboxCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    EXPECT_EQ(c.picture, converter->picture());
    EXPECT_EQ(c.scales, converter->scales());
    const std::vector<std::uint8_t> bgrx = solidBgrx(c.sourceWidth, c.sourceHeight, orange);
    Frame frame(c.outputWidth, c.outputHeight);
    converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, frame.luma.data(), frame.stride,
                       frame.chroma.data(), frame.stride);
    expectPictureOnBlack(frame, c.picture, orange);
  }
}

// swscale reads and writes narrow rows in runs wider than the row; the converter must keep it
// inside the caller's memory, which often ends at a page boundary (shared memory segments).
TEST(FrameConverter, StaysInsideBuffersThatEndAtAGuardPage) {
  const PathCase cases[] = {
      {"1x1 source", 1, 1, 2, 2},
      {"narrow source", 3, 5, 16, 16},
      {"narrow source enlarged to full HD", 7, 3, 1920, 1080},
      {"narrow picture", 1, 1000, 64, 64},
      {"narrow picture on slice threads", 5, 1000, 640, 480, 2},
      {"narrow even source downscaled", 14, 1000, 64, 64},
      {"narrow even source downscaled on slice threads", 14, 1000, 64, 64, 2},
      {"non-integer downscale on slice threads", 1366, 768, 1280, 720, 4},
      {"odd source", 1001, 667, 640, 480},
      {"halved", 3840, 2160, 1920, 1080},
      {"halved, narrow picture", 12, 8, 6, 4},
      {"halved, one vector and a tail", 68, 36, 34, 18},
      {"two thirds", 1920, 1080, 1280, 720},
      {"two thirds, one vector and a tail", 51, 27, 34, 18},
      {"a third", 3840, 2160, 1280, 720},
      {"a third, one vector and a tail", 102, 54, 34, 18},
      {"unscaled", 34, 18, 34, 18},
      {"far smaller than the source", 1921, 1081, 2, 2},
      {"far smaller than the source, two rows of a wide output", 1920, 1080, 8192, 2},
  };
  const Colour teal{0, 128, 128};
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    const std::vector<std::uint8_t> picture = solidBgrx(c.sourceWidth, c.sourceHeight, teal);
    GuardedBuffer bgrx(picture.size());
    std::memcpy(bgrx.data(), picture.data(), picture.size());
    const auto width = static_cast<std::size_t>(c.outputWidth);
    // Rows follow each other without padding, so the last sample of each plane touches the guard
    // page.
    GuardedBuffer luma(width * c.outputHeight), chroma(width * c.outputHeight / 2);
    // Copies the guarded planes into a Frame, whose padding keeps its marker, so the same colour
    // and bar check serves both conversions below. It captures by reference and reads the planes
    // as they are when called.
    const auto expectFrame = [&] {
      Frame frame(c.outputWidth, c.outputHeight);
      for (int y = 0; y < c.outputHeight; ++y) {
        std::memcpy(&frame.luma[y * frame.stride], luma.data() + y * width, width);
        if (y % 2 == 0) {
          std::memcpy(&frame.chroma[y / 2 * frame.stride], chroma.data() + y / 2 * width, width);
        }
      }
      expectPictureOnBlack(frame, converter->picture(), teal);
    };
    converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, luma.data(), width,
                       chroma.data(), width);
    expectFrame();

    // Bands read only their own rows: each in memory of its own that ends at a guard page.
    SCOPED_TRACE("in bands");
    // Wipes the result of the whole conversion; otherwise a band that wrote nothing would pass on
    // the bytes already there.
    std::memset(luma.data(), Frame::unwritten, luma.size());
    std::memset(chroma.data(), Frame::unwritten, chroma.size());
    const std::size_t rowBytes = std::size_t{4} * c.sourceWidth;
    int row = 0;
    for (const int rows : bandsOfThreeAlignments(c.sourceHeight, converter->bandAlignment())) {
      // Each band is exactly its rows long and lives for one turn of the loop. Rows the converter
      // needs again for a later band have to be kept by the converter itself, since the caller's
      // memory does not stay.
      GuardedBuffer band(rows * rowBytes);
      std::memcpy(band.data(), picture.data() + row * rowBytes, band.size());
      converter->convertBand(band.data(), rowBytes, row, rows, luma.data(), width, chroma.data(),
                             width);
      row += rows;
    }
    expectFrame();
  }
}

// The exact path must keep 1:1 pixels where they are: swscale's fast bilinear mode, for one,
// moves them by a fraction of a pixel.
TEST(FrameConverter, KeepsSharpEdgesOfUnscaledPicturesInPlace) {
  const PathCase cases[] = {
      {"same size", 1920, 1080, 1920, 1080},
      {"same width, bars top and bottom", 1280, 1024, 1280, 1080},
  };
  const Colour black{0, 0, 0}, white{255, 255, 255};
  // Both lines lie inside each source with room for the two neighbours on either side that are
  // checked. Lines one pixel wide make the test sharp: a shift or blend of a fraction of a pixel
  // changes the values beside them.
  constexpr int lineColumn = 701, lineRow = 333;
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto converter =
        makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight);
    ASSERT_TRUE(converter);
    EXPECT_FALSE(converter->scales());
    std::vector<std::uint8_t> bgrx = solidBgrx(c.sourceWidth, c.sourceHeight, black);
    for (int y = 0; y < c.sourceHeight; ++y) setPixel(bgrx, c.sourceWidth, lineColumn, y, white);
    for (int x = 0; x < c.sourceWidth; ++x) setPixel(bgrx, c.sourceWidth, x, lineRow, white);
    Frame frame(c.outputWidth, c.outputHeight);
    converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, frame.luma.data(), frame.stride,
                       frame.chroma.data(), frame.stride);
    const Rectangle picture = converter->picture();
    for (int y = 0; y < c.sourceHeight; ++y) {
      for (int x = lineColumn - 2; x <= lineColumn + 2; ++x) {
        const bool onLine = x == lineColumn || y == lineRow;
        // No tolerance: white has to be 235 and its neighbours 16. Luma alone is compared, and
        // positions are offset by the picture's origin, which is row 28 in the case with bars.
        ASSERT_EQ(onLine ? 235 : 16, frame.y(picture.x + x, picture.y + y)) << x << "," << y;
      }
    }
    for (int x = 0; x < c.sourceWidth; ++x) {
      for (int y = lineRow - 2; y <= lineRow + 2; ++y) {
        const bool onLine = x == lineColumn || y == lineRow;
        ASSERT_EQ(onLine ? 235 : 16, frame.y(picture.x + x, picture.y + y)) << x << "," << y;
      }
    }
  }
}

TEST(FrameConverter, SliceThreadsGiveTheFramesOfOneThread) {
  const PathCase cases[] = {
      {"non-integer downscale", 1920, 1080, 1600, 900, 4},
      {"non-integer downscale of a large picture", 3840, 2160, 1600, 900, 8},
      {"odd source with bars", 1001, 667, 640, 480, 3},
      {"enlarged", 640, 480, 1920, 1080, 0},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    std::vector<std::uint8_t> bgrx(std::size_t{4} * c.sourceWidth * c.sourceHeight);
    // Noise makes neighbouring rows differ, so a slice that starts at the wrong row or filters its
    // edge differently changes bytes.
    std::mt19937 random(c.sourceWidth);
    for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
    const auto single =
        makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight, 1);
    const auto threaded = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                        c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(single && threaded);
    Frame one(c.outputWidth, c.outputHeight), many(c.outputWidth, c.outputHeight);
    single->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, one.luma.data(), one.stride,
                    one.chroma.data(), one.stride);
    threaded->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, many.luma.data(), many.stride,
                      many.chroma.data(), many.stride);
    // Exact equality, so the number of threads must not influence even the rounding. The vectors
    // include the row padding, which both frames should still hold as the marker.
    EXPECT_EQ(one.luma, many.luma);
    EXPECT_EQ(one.chroma, many.chroma);
  }
}

struct BandCase {
  // More than a label: the row-span test reads how it begins to decide whether the case is
  // expected to support row spans, so rewording a description can change what is tested.
  const char* description;
  int sourceWidth, sourceHeight, outputWidth, outputHeight;
  int scalerThreads;
  // In source rows, the smallest step at which a band may start. On the one-pass paths it is what
  // makes two output rows, and so one chroma row: 2 unscaled, 4 halved, 3 for two thirds and 6 for
  // a third.
  int alignment;  // expected of bandAlignment()
};

// The source heights are multiples of their alignment, so each plan below cuts at allowed rows and
// its last band is a whole number of alignments too.
const BandCase bandCases[] = {
    {"unscaled", 70, 30, 70, 30, 1, 2},
    {"unscaled, narrower than a vector", 6, 8, 6, 8, 1, 2},
    {"unscaled with bars top and bottom", 64, 40, 64, 48, 1, 2},
    {"halved", 136, 72, 68, 36, 1, 4},
    {"halved with bars left and right", 128, 96, 96, 48, 1, 4},
    {"two thirds", 102, 54, 68, 36, 1, 3},
    {"two thirds with bars left and right", 96, 72, 96, 48, 1, 3},
    {"a third", 204, 108, 68, 36, 1, 6},
    {"a third with bars top and bottom", 192, 108, 64, 48, 1, 6},
    {"scaled from NV12, 4K to 1600x900", 3840, 2160, 1600, 900, 1, 2},
    {"scaled from NV12", 160, 90, 96, 54, 1, 2},
    {"scaled from NV12 with bars, on slice threads", 200, 150, 128, 72, 3, 2},
    {"scaled from NV12 on slice threads", 1366, 768, 1280, 720, 4, 2},
    // Pictures whose width is not a whole number of swscale's runs: it writes into the bar.
    {"scaled from NV12 with bars left and right", 166, 128, 128, 72, 1, 2},
    {"odd source from BGRX with bars left and right", 101, 77, 128, 72, 1, 1},
    {"enlarged from BGRX", 40, 30, 64, 48, 1, 1},
    {"enlarged from BGRX with bars, on slice threads", 64, 48, 192, 108, 0, 1},
    {"odd source from BGRX", 101, 67, 64, 48, 1, 1},
    {"odd source from BGRX on slice threads", 137, 77, 96, 54, 2, 1},
    {"narrow source", 7, 3, 64, 36, 1, 1},
    {"narrow picture on slice threads", 5, 1000, 640, 480, 2, 1},
    {"area averaged, far smaller than the source", 2600, 1300, 10, 6, 1, 1},
    {"area averaged, two rows of a wide output", 1920, 1080, 1000, 2, 1, 1},
};

TEST(FrameConverter, BandsGiveTheBytesOfTheWholePicture) {
  struct Plan {
    const char* description;
    BandPlan bands;
  };
  const Plan plans[] = {
      {"bands of one alignment", bandsOfOneAlignment},
      {"bands of three alignments, the last of what remains", bandsOfThreeAlignments},
      {"mixed sizes ending in a short band", mixedBandsEndingShort},
      {"one band of every row", oneBand},
  };
  for (const BandCase& c : bandCases) {
    SCOPED_TRACE(c.description);
    const std::vector<std::uint8_t> bgrx = randomBgrx(c.sourceWidth, c.sourceHeight, 11);
    const auto whole = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight,
                                     c.scalerThreads);
    ASSERT_TRUE(whole);
    EXPECT_EQ(c.alignment, whole->bandAlignment());
    // Computed once per case and compared with each plan. Rows that no band produced keep the
    // marker in the banded frame, so a gap between bands is seen.
    Frame expected(c.outputWidth, c.outputHeight);
    whole->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, expected.luma.data(),
                   expected.stride, expected.chroma.data(), expected.stride);
    for (const Plan& plan : plans) {
      SCOPED_TRACE(plan.description);
      // A converter of its own, so nothing left from another frame can fill in for a band.
      const auto banded = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                        c.outputHeight, c.scalerThreads);
      ASSERT_TRUE(banded);
      Frame frame(c.outputWidth, c.outputHeight);
      convertInBands(*banded, bgrx, c.sourceWidth, plan.bands(c.sourceHeight, c.alignment), frame);
      EXPECT_EQ(expected.luma, frame.luma);
      EXPECT_EQ(expected.chroma, frame.chroma);
    }
  }
}

// A frame brought up to date in a few row spans holds what converting the new picture whole
// gives, on every path that updates in spans; the others say they cannot.
TEST(FrameConverter, RowSpansBringAFrameUpToDate) {
  for (const BandCase& c : bandCases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    const std::string_view name = c.description;
    // Compared in both directions: a path that wrongly claims row spans fails just like one that
    // wrongly denies them. The cases that do not support them end there, since convertRows is not
    // for them.
    const bool onePass = name.starts_with("unscaled") || name.starts_with("halved") ||
                         name.starts_with("two thirds") || name.starts_with("a third");
    EXPECT_EQ(converter->convertsRowSpans(), onePass);
    if (!converter->convertsRowSpans()) continue;
    // With 72 rows and an alignment of 4, the spans are rows 0 to 3, 36 to 39 and 64 to 71. In the
    // shortest case, 8 rows by 2, the last two overlap at row 4, which is then converted twice
    // from the same source and comes out the same.
    const int a = c.alignment;
    const int rows = c.sourceHeight;
    // The top block, one in the middle and the bottom ones.
    const std::vector<std::pair<int, int>> spans = {
        {0, a}, {rows / a / 2 * a, a}, {(rows / a - 2) * a, rows - (rows / a - 2) * a}};
    const std::vector<std::uint8_t> before = randomBgrx(c.sourceWidth, rows, 21);
    std::vector<std::uint8_t> after = before;
    const std::vector<std::uint8_t> fresh = randomBgrx(c.sourceWidth, rows, 22);
    const std::size_t stride = 4 * static_cast<std::size_t>(c.sourceWidth);
    // The new picture differs from the old one in these rows alone, so a span update that also
    // disturbed rows outside them would no longer match the whole conversion.
    for (const auto& [first, count] : spans) {
      std::copy_n(fresh.begin() + static_cast<std::ptrdiff_t>(first * stride), count * stride,
                  after.begin() + static_cast<std::ptrdiff_t>(first * stride));
    }
    Frame expected(c.outputWidth, c.outputHeight), frame(c.outputWidth, c.outputHeight);
    converter->convert(after.data(), stride, expected.luma.data(), expected.stride,
                       expected.chroma.data(), expected.stride);
    converter->convert(before.data(), stride, frame.luma.data(), frame.stride, frame.chroma.data(),
                       frame.stride);
    for (const auto& [first, count] : spans) {
      // As with bands, the source pointer is that of the span's first row while the planes are the
      // whole frame's. The frame has to hold the old picture by now, because rows outside the
      // spans are not written again.
      converter->convertRows(after.data() + first * stride, stride, first, count, frame.luma.data(),
                             frame.stride, frame.chroma.data(), frame.stride);
    }
    EXPECT_EQ(expected.luma, frame.luma);
    EXPECT_EQ(expected.chroma, frame.chroma);
  }
}

// Saturated and mixed content alike stays in video range on every path, bars included.
TEST(FrameConverter, EveryValueStaysInVideoRange) {
  std::vector<PathCase> cases = {
      {"two rows, full HD to 2x2", 1920, 1080, 2, 2},
      {"two rows, full HD to 8192x2", 1920, 1080, 8192, 2},
      {"two rows, odd source", 1001, 3, 640, 2},
      {"two rows, enlarged from one", 7, 1, 14, 2},
  };
  // The band cases are added as whole-picture conversions; their alignment has no part in this
  // test and is dropped.
  for (const BandCase& c : bandCases) {
    cases.push_back({c.description, c.sourceWidth, c.sourceHeight, c.outputWidth, c.outputHeight,
                     c.scalerThreads});
  }
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    // Each channel 0 or 255 (the corners of the colour cube), in blocks of random sizes so that
    // scaled pictures see both solid areas and hard edges.
    std::vector<std::uint8_t> bgrx(std::size_t{4} * c.sourceWidth * c.sourceHeight);
    std::mt19937 random(c.sourceWidth + c.outputHeight);
    // The inner loop moves i on. A run is 1 to 64 pixels long and may wrap into the next row, and
    // the minimum cuts the last one at the end of the picture.
    for (std::size_t i = 0; i < bgrx.size();) {
      const std::size_t run = 4 * (1 + random() % 64);
      const auto corner = static_cast<unsigned>(random());
      for (std::size_t end = std::min(bgrx.size(), i + run); i < end; i += 4) {
        for (int channel = 0; channel < 3; ++channel) {
          // The shift binds tighter than the mask, so bits 0, 1 and 2 of corner switch blue, green
          // and red: low bits 101 give 255, 0, 255, which is magenta. The padding byte stays 0.
          bgrx[i + channel] = (corner >> channel & 1) != 0 ? 255 : 0;
        }
      }
    }
    Frame frame(c.outputWidth, c.outputHeight);
    converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, frame.luma.data(), frame.stride,
                       frame.chroma.data(), frame.stride);
    for (int y = 0; y < c.outputHeight; ++y) {
      for (int x = 0; x < c.outputWidth; ++x) {
        // The samples go through int{} in the message because a stream would print a byte as a
        // character.
        ASSERT_TRUE(inVideoRange(frame.y(x, y), frame.cb(x, y), frame.cr(x, y)))
            << "at " << x << "," << y << ": Y " << int{frame.y(x, y)} << " Cb "
            << int{frame.cb(x, y)} << " Cr " << int{frame.cr(x, y)};
      }
    }
  }
}

// A grab can fail halfway through a picture; the next frame starts again at row 0.
TEST(FrameConverter, ABandAtRowZeroStartsAFreshFrame) {
  for (const BandCase& c : bandCases) {
    SCOPED_TRACE(c.description);
    const auto converter = makeConverter(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                         c.outputHeight, c.scalerThreads);
    ASSERT_TRUE(converter);
    const std::vector<int> bands = mixedBandsEndingShort(c.sourceHeight, c.alignment);
    Frame expected(c.outputWidth, c.outputHeight), frame(c.outputWidth, c.outputHeight);
    const std::vector<std::uint8_t> abandoned = randomBgrx(c.sourceWidth, c.sourceHeight, 12);
    // Feeds the first half of the bands and stops, which leaves the converter in the middle of a
    // frame. The source heights exceed their alignment, so there are at least two bands and at
    // least one goes in.
    convertInBands(*converter, abandoned, c.sourceWidth,
                   {bands.begin(), bands.begin() + static_cast<std::ptrdiff_t>(bands.size() / 2)},
                   frame);
    const std::vector<std::uint8_t> bgrx = randomBgrx(c.sourceWidth, c.sourceHeight, 13);
    // No reset comes between the two pictures: the band at row 0 alone has to make the converter
    // drop what it kept of the abandoned one.
    convertInBands(*converter, bgrx, c.sourceWidth, bands, frame);
    // Comes last on purpose of order: a whole conversion placed before the second run of bands
    // would itself end the abandoned frame and hide leftover state.
    converter->convert(bgrx.data(), std::size_t{4} * c.sourceWidth, expected.luma.data(),
                       expected.stride, expected.chroma.data(), expected.stride);
    EXPECT_EQ(expected.luma, frame.luma);
    EXPECT_EQ(expected.chroma, frame.chroma);
  }
}

// Several cases sit one step past sizes that other tests here accept: a source 32767 wide and an
// output 8192 wide work, while 32768 and 8194 do not.
TEST(FrameConverter, RefusesSizesOutOfRange) {
  const PathCase cases[] = {
      {"empty source", 0, 1080, 1920, 1080},
      {"negative source", 1920, -1, 1920, 1080},
      {"source wider than X allows", 32768, 1080, 1920, 1080},
      {"odd output width", 1920, 1080, 1919, 1080},
      {"odd output height", 1920, 1080, 1920, 1079},
      {"output too small", 1920, 1080, 0, 1080},
      {"output too large", 1920, 1080, 8194, 1080},
      {"negative scaler threads", 1920, 1080, 1280, 720, -1},
  };
  for (const PathCase& c : cases) {
    SCOPED_TRACE(c.description);
    const auto made = FrameConverter::create(c.sourceWidth, c.sourceHeight, c.outputWidth,
                                             c.outputHeight, {c.scalerThreads});
    ASSERT_FALSE(made.ok());
    // The error text has to contain the requested output size, such as 1919x1080, so that a
    // refusal can be traced to the request that caused it.
    const std::string output = std::to_string(c.outputWidth) + "x" + std::to_string(c.outputHeight);
    EXPECT_NE(std::string::npos, made.error().localizedDescription.find(output))
        << made.error().localizedDescription;
  }
}

// Rows outside the picture would be read and written out of bounds: the converter refuses them in
// every build, whatever NDEBUG says.
TEST(FrameConverterDeathTest, RowsOutsideThePictureAbortNamingTheCheck) {
  struct Case {
    const char* description;
    int outputWidth;
    int outputHeight;
    int firstRow;
    int rowCount;
  };
  // The first case ends at row 30 + 4 = 34 of 32. The second adds up to 0, below the limit, so its
  // negative start has to be caught separately, and the third has a valid start but no rows.
  const Case cases[] = {
      {"rows past the bottom, unscaled", 64, 32, 30, 4},
      {"a negative first row, halved", 32, 16, -4, 4},
      {"no rows, unscaled", 64, 32, 0, 0},
  };
  std::vector<std::uint8_t> bgrx(std::size_t{64} * 4 * 34);
  std::vector<std::uint8_t> luma(std::size_t{64} * 32);
  std::vector<std::uint8_t> chroma(std::size_t{64} * 16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.description);
    auto made = FrameConverter::create(64, 32, c.outputWidth, c.outputHeight);
    ASSERT_TRUE(made.ok());
    // Makes sure that the path supports row spans at all, so that the abort below can be put down
    // to the rows.
    ASSERT_TRUE((*made)->convertsRowSpans());
    // The call runs in a child process, whose error output is matched against the pattern; the
    // test goes on to the next case. The pattern leaves the place of the check open, and the
    // doubled backslashes make the plus sign literal.
    EXPECT_DEATH((*made)->convertRows(bgrx.data(), std::size_t{64} * 4, c.firstRow, c.rowCount,
                                      luma.data(), c.outputWidth, chroma.data(), c.outputWidth),
                 "Check failed at .*firstRow \\+ rowCount <= sourceHeight_");
  }
}

}  // namespace
}  // namespace talvenor::platform::frames
