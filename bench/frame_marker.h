#pragma once

// The marks that talvenor-moving-picture paints into every frame and talvenor-frame-reader finds
// again in the captured NV12 stream. Everything is laid out in screen pixels from the screen size
// alone, so the reader only needs the size of the screen that was captured.
//
// - Two copies of a counter row, one near the top-left and one near the bottom-right corner: a
//   capture that mixes two paints shows two different (or broken) copies. Each row is 24 square
//   blocks, white for 1, black for 0: the low 16 bits of the frame counter, most significant
//   first, then an 8-bit check over them.
// - Three colour patches (pure red, green, blue) under the top row, from which the reader tells
//   the YCbCr matrix and a swap of red and blue.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace talvenor::bench {

inline constexpr int kCounterBits = 16;
inline constexpr int kCheckBits = 8;
inline constexpr int kMarkerBlocks = kCounterBits + kCheckBits;

struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
};

// Block edge in screen pixels: 48 on 1920x1080 and 96 on 3840x2160, so a block is still 32
// pixels wide after either is scaled to 1280x720. A row of blocks plus a margin of one block on
// each side fits any screen at least as wide as it is tall.
constexpr int markerUnit(int screenWidth, int screenHeight) {
  return std::max(1, std::min(screenWidth / 30, screenHeight * 2 / 45));
}

enum class MarkerRow { top, bottom };

// Block `index` (0 is the most significant counter bit) of one row, in screen pixels.
constexpr Rect markerBlock(MarkerRow row, int index, int screenWidth, int screenHeight) {
  const int u = markerUnit(screenWidth, screenHeight);
  if (row == MarkerRow::top) return {u * (1 + index), u, u, u};
  return {screenWidth - u * (1 + kMarkerBlocks - index), screenHeight - 2 * u, u, u};
}

enum class Patch { red, green, blue };
inline constexpr std::array<Patch, 3> kPatches = {Patch::red, Patch::green, Patch::blue};

// 0xRRGGBB of a patch.
constexpr std::uint32_t patchColour(Patch patch) {
  switch (patch) {
    case Patch::red:
      return 0xff0000;
    case Patch::green:
      return 0x00ff00;
    case Patch::blue:
      return 0x0000ff;
  }
  return 0;
}

constexpr Rect patchRect(Patch patch, int screenWidth, int screenHeight) {
  const int u = markerUnit(screenWidth, screenHeight);
  return {u * (1 + static_cast<int>(patch)), 2 * u, u, u};
}

// CRC-8 (polynomial x^8+x^2+x+1) of the two counter bytes, high byte first, then XOR 0x55 so that
// an all-black or all-white row (no marker on screen) never passes.
constexpr std::uint8_t markerCheck(std::uint16_t counter) {
  std::uint8_t crc = 0;
  for (const int byte : {counter >> 8, counter & 0xff}) {
    crc = static_cast<std::uint8_t>(crc ^ byte);
    for (int bit = 0; bit < 8; ++bit) {
      crc = static_cast<std::uint8_t>((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
    }
  }
  return static_cast<std::uint8_t>(crc ^ 0x55);
}
static_assert(markerCheck(0x0000) != 0x00, "an all-black row must not decode");
static_assert(markerCheck(0xffff) != 0xff, "an all-white row must not decode");

using MarkerBits = std::array<bool, kMarkerBlocks>;

constexpr MarkerBits markerBits(std::uint16_t counter) {
  const std::uint32_t word = (std::uint32_t{counter} << kCheckBits) | markerCheck(counter);
  MarkerBits bits{};
  for (int i = 0; i < kMarkerBlocks; ++i) bits[i] = (word >> (kMarkerBlocks - 1 - i)) & 1;
  return bits;
}

// The counter in a row of blocks, or nothing when the check does not match.
constexpr std::optional<std::uint16_t> decodeMarker(const MarkerBits& bits) {
  std::uint32_t word = 0;
  for (const bool bit : bits) word = (word << 1) | (bit ? 1u : 0u);
  const auto counter = static_cast<std::uint16_t>(word >> kCheckBits);
  if ((word & 0xff) != markerCheck(counter)) return std::nullopt;
  return counter;
}

// --- Reading the marks back from a captured frame -------------------------------------------

// What the two counter rows of one frame say: the same counter (ok), two different ones (torn:
// the frame mixes two paints), a block that is neither black nor white (blended), or no counter.
enum class MarkStatus { ok, torn, blended, unreadable };

inline const char* statusName(MarkStatus status) {
  switch (status) {
    case MarkStatus::ok:
      return "ok";
    case MarkStatus::torn:
      return "torn";
    case MarkStatus::blended:
      return "blended";
    case MarkStatus::unreadable:
      return "unreadable";
  }
  return "?";
}

struct Decoded {
  MarkStatus status = MarkStatus::unreadable;
  std::uint16_t counter = 0;
  double blackSum = 0;  // mean luma of the black blocks and the white blocks, for the levels
  int blackCount = 0;
  double whiteSum = 0;
  int whiteCount = 0;
  double patchLuma[3] = {0, 0, 0};
};

// Maps screen rectangles into a frame of `width` x `height`, into which a screen of
// `sourceWidth` x `sourceHeight` was scaled to fit, centred.
class MarkLayout {
 public:
  MarkLayout(int width, int height, int sourceWidth, int sourceHeight)
      : width_(width), height_(height), sourceWidth_(sourceWidth), sourceHeight_(sourceHeight) {
    scale_ = std::min(static_cast<double>(width_) / sourceWidth_,
                      static_cast<double>(height_) / sourceHeight_);
    offsetX_ = (width_ - sourceWidth_ * scale_) / 2;
    offsetY_ = (height_ - sourceHeight_ * scale_) / 2;
  }

  // Mean luma over the middle half of a screen rectangle, away from edges that scaling blurs.
  double meanLuma(const std::uint8_t* luma, const Rect& r) const {
    const double x0 = offsetX_ + (r.x + r.width * 0.25) * scale_;
    const double x1 = offsetX_ + (r.x + r.width * 0.75) * scale_;
    const double y0 = offsetY_ + (r.y + r.height * 0.25) * scale_;
    const double y1 = offsetY_ + (r.y + r.height * 0.75) * scale_;
    const int ix0 = std::clamp(static_cast<int>(std::floor(x0)), 0, width_ - 1);
    const int iy0 = std::clamp(static_cast<int>(std::floor(y0)), 0, height_ - 1);
    const int ix1 = std::clamp(static_cast<int>(std::ceil(x1)), ix0 + 1, width_);
    const int iy1 = std::clamp(static_cast<int>(std::ceil(y1)), iy0 + 1, height_);
    std::uint64_t sum = 0;
    for (int y = iy0; y < iy1; ++y) {
      const std::uint8_t* row = luma + static_cast<std::size_t>(y) * width_;
      for (int x = ix0; x < ix1; ++x) sum += row[x];
    }
    return static_cast<double>(sum) / ((ix1 - ix0) * (iy1 - iy0));
  }

  int sourceWidth() const { return sourceWidth_; }
  int sourceHeight() const { return sourceHeight_; }

 private:
  int width_;
  int height_;
  int sourceWidth_;
  int sourceHeight_;
  double scale_ = 1;
  double offsetX_ = 0;
  double offsetY_ = 0;
};

// Thresholds between video-range black (16) and white (235); a block between them is a mix of
// two paints, or of a block and its neighbours.
constexpr double kBlackBelow = 16 + 219 * 0.35;
constexpr double kWhiteAbove = 16 + 219 * 0.65;

namespace detail {

struct RowResult {
  std::optional<std::uint16_t> counter;
  bool blended = false;
};

inline RowResult decodeRow(const MarkLayout& layout, const std::uint8_t* luma, MarkerRow row,
                           Decoded& out) {
  MarkerBits bits{};
  RowResult result;
  for (int i = 0; i < kMarkerBlocks; ++i) {
    const double y =
        layout.meanLuma(luma, markerBlock(row, i, layout.sourceWidth(), layout.sourceHeight()));
    if (y < kBlackBelow) {
      out.blackSum += y;
      ++out.blackCount;
    } else if (y > kWhiteAbove) {
      bits[i] = true;
      out.whiteSum += y;
      ++out.whiteCount;
    } else {
      result.blended = true;
    }
  }
  if (!result.blended) result.counter = decodeMarker(bits);
  return result;
}

}  // namespace detail

// Reads the marks in a luma plane of `width` bytes per row (the layout's frame width).
inline Decoded decodeFrame(const MarkLayout& layout, const std::uint8_t* luma) {
  Decoded out;
  const detail::RowResult top = detail::decodeRow(layout, luma, MarkerRow::top, out);
  const detail::RowResult bottom = detail::decodeRow(layout, luma, MarkerRow::bottom, out);
  if (top.counter && bottom.counter) {
    out.counter = *top.counter;
    out.status = *top.counter == *bottom.counter ? MarkStatus::ok : MarkStatus::torn;
  } else {
    out.status = top.blended || bottom.blended ? MarkStatus::blended : MarkStatus::unreadable;
  }
  for (const Patch patch : kPatches) {
    out.patchLuma[static_cast<int>(patch)] =
        layout.meanLuma(luma, patchRect(patch, layout.sourceWidth(), layout.sourceHeight()));
  }
  return out;
}

}  // namespace talvenor::bench
