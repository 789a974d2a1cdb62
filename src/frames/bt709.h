#pragma once

// The fixed-point BT.709 video-range formula shared by the vector kernels and the scalar
// reference, so that both give the same bytes.
//
// Every product is MulHigh(value << shift, k) = (value << shift) * k >> 16 on 16-bit lanes, with
// k the real coefficient times 65536, so sums are in 1/256 code values and never leave 16 bits:
// luma sums stay below 60 300, chroma sums between 4 200 and 61 600.

#include <cstdint>

namespace talvenor::platform::frames::bt709 {

inline constexpr double kr = 0.2126;
inline constexpr double kb = 0.0722;
inline constexpr double kg = 1.0 - kr - kb;

constexpr std::uint16_t fixed16(double coefficient) {
  // NOLINTNEXTLINE(bugprone-incorrect-roundings): all are positive; lround is not constexpr
  return static_cast<std::uint16_t>(coefficient * 65536.0 + 0.5);
}

// Y = 16 + 219/255 * (Kr R + Kg G + Kb B).
inline constexpr std::uint16_t yR = fixed16(219.0 * kr / 255.0);
inline constexpr std::uint16_t yG = fixed16(219.0 * kg / 255.0);
inline constexpr std::uint16_t yB = fixed16(219.0 * kb / 255.0);

// Cb = 128 + 224/255 * (B - Y') / (2 (1 - Kb)), Cr = 128 + 224/255 * (R - Y') / (2 (1 - Kr)),
// with Y' = Kr R + Kg G + Kb B; the signs are applied by the formula below.
inline constexpr std::uint16_t cbR = fixed16(224.0 * kr / (255.0 * 2.0 * (1.0 - kb)));
inline constexpr std::uint16_t cbG = fixed16(224.0 * kg / (255.0 * 2.0 * (1.0 - kb)));
inline constexpr std::uint16_t cbB = fixed16(224.0 / 510.0);
inline constexpr std::uint16_t crR = fixed16(224.0 / 510.0);
inline constexpr std::uint16_t crG = fixed16(224.0 * kg / (255.0 * 2.0 * (1.0 - kr)));
inline constexpr std::uint16_t crB = fixed16(224.0 * kb / (255.0 * 2.0 * (1.0 - kr)));

// Offsets in 1/256 code values: 16 or 128, plus the rounding half. The half is nudged by one
// step against the bias of the truncating products (three subtract from luma; for chroma the
// two negative terms add more than the positive one loses), which keeps every result within
// 0.51 of the exact value.
inline constexpr std::uint16_t yOffset = 16 * 256 + 128 + 1;
inline constexpr std::uint16_t cOffset = 128 * 256 + 128 - 1;

// Chroma comes from the sums of R, G and B over a 2x2 block (0..1020), so it is the exact
// formula applied to the block's average colour, with no intermediate rounding.
inline constexpr int chromaSumShift = 6;  // 1020 << 6 still fits 16 bits; /4 and *256 in one

constexpr std::uint32_t mulHigh(std::uint32_t a, std::uint32_t k) { return (a * k) >> 16; }

// Luma from a colour in 1/256 code values, as MulHigh takes it: a pixel shifted left by 8, or
// the sum over a block shifted so that it is the block's average times 256 with no rounding.
constexpr std::uint8_t lumaOfShifted(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  const std::uint32_t sum = yOffset + mulHigh(r, yR) + mulHigh(g, yG) + mulHigh(b, yB);
  return static_cast<std::uint8_t>(sum >> 8);
}

constexpr std::uint8_t luma(std::uint32_t r, std::uint32_t g, std::uint32_t b) {
  return lumaOfShifted(r << 8, g << 8, b << 8);
}

// Cb and Cr of the block whose sums of R, G and B are given, shifted by `shift`.
constexpr std::uint8_t cb(std::uint32_t sumR, std::uint32_t sumG, std::uint32_t sumB,
                          int shift = chromaSumShift) {
  const std::uint32_t sum = cOffset + mulHigh(sumB << shift, cbB) - mulHigh(sumR << shift, cbR) -
                            mulHigh(sumG << shift, cbG);
  return static_cast<std::uint8_t>(sum >> 8);
}

constexpr std::uint8_t cr(std::uint32_t sumR, std::uint32_t sumG, std::uint32_t sumB,
                          int shift = chromaSumShift) {
  const std::uint32_t sum = cOffset + mulHigh(sumR << shift, crR) - mulHigh(sumG << shift, crG) -
                            mulHigh(sumB << shift, crB);
  return static_cast<std::uint8_t>(sum >> 8);
}

// Halving while converting: each output pixel's luma comes from the sums over its 2x2 source
// block (0..1020, times 64 is the average times 256), each chroma pair from the sums over its
// 4x4 block (0..4080, times 16). Both still fit 16 bits, so nothing is rounded before the formula.
inline constexpr int halvedLumaSumShift = 6;
inline constexpr int halvedChromaSumShift = 4;

// Thirds and two thirds of the size: each output pixel comes from a weighted sum over source
// pixels whose weights add up to 9 (at most 2295: a 3x3 block, or 4, 2, 2, 1 over 2x2 pixels),
// each chroma pair from the sum of its four (weights adding up to 36, at most 9180). Dividing
// by 9 takes a MulHigh by 8/9 on the sum shifted to the top of 16 bits, then a doubling: exact
// for solid colours, otherwise less than 1/128 code value below the exact average times 256.
inline constexpr std::uint16_t eightNinths = fixed16(8.0 / 9.0);
inline constexpr int ninthsLumaSumShift = 4;
inline constexpr int ninthsChromaSumShift = 2;

constexpr std::uint32_t ninthsToShifted(std::uint32_t shiftedSum) {
  return mulHigh(shiftedSum, eightNinths) << 1;
}

}  // namespace talvenor::platform::frames::bt709
