#pragma once

// One frame of the stream (NV12, BT.709, video range) decoded to RGB and written as a PNG.
// Self-contained: the PNG's image data is a zlib stream of stored (uncompressed) deflate blocks,
// which every PNG reader accepts, so no compression library is needed.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace frame_png {

// RGB, 3 bytes a pixel, top row first, from a packed NV12 frame of `width` x `height` (even):
// `height` rows of `width` luma bytes, then `height / 2` rows of `width` bytes of Cb, Cr pairs.
inline std::vector<std::uint8_t> nv12ToRgb(const std::uint8_t* frame, int width, int height) {
  // BT.709: Kr = 0.2126, Kb = 0.0722; video range: Y 16 to 235, Cb and Cr 16 to 240.
  constexpr double crToR = 1.5748, cbToG = 0.187324, crToG = 0.468124, cbToB = 1.8556;
  auto clamp = [](double v) {
    return static_cast<std::uint8_t>(v < 0 ? 0 : v > 255 ? 255 : std::lround(v));
  };
  const std::uint8_t* chroma = frame + static_cast<std::size_t>(width) * height;
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
  for (int row = 0; row < height; ++row) {
    for (int x = 0; x < width; ++x) {
      const std::size_t c =
          static_cast<std::size_t>(row / 2) * width + static_cast<std::size_t>(x / 2) * 2;
      const double y = (frame[static_cast<std::size_t>(row) * width + x] - 16) * (255.0 / 219);
      const double cb = (chroma[c] - 128) * (255.0 / 224);
      const double cr = (chroma[c + 1] - 128) * (255.0 / 224);
      std::uint8_t* out = &rgb[(static_cast<std::size_t>(row) * width + x) * 3];
      out[0] = clamp(y + crToR * cr);
      out[1] = clamp(y - cbToG * cb - crToG * cr);
      out[2] = clamp(y + cbToB * cb);
    }
  }
  return rgb;
}

namespace detail {

inline std::uint32_t crc32(const std::uint8_t* data, std::size_t size, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t n = 0; n < 256; ++n) {
      std::uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < size; ++i) crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  return ~crc;
}

inline void putBig32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

inline void putChunk(std::vector<std::uint8_t>& out, const char type[4],
                     const std::vector<std::uint8_t>& data) {
  putBig32(out, static_cast<std::uint32_t>(data.size()));
  const std::size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data.begin(), data.end());
  putBig32(out, crc32(&out[typeAt], 4 + data.size()));
}

}  // namespace detail

// The PNG file of an RGB picture (8 bits a channel, 3 bytes a pixel, top row first).
inline std::vector<std::uint8_t> encodePng(const std::vector<std::uint8_t>& rgb, int width,
                                           int height) {
  using namespace detail;
  // Each row is preceded by its filter type, 0: none.
  const std::size_t rowBytes = static_cast<std::size_t>(width) * 3;
  std::vector<std::uint8_t> raw;
  raw.reserve((rowBytes + 1) * height);
  for (int row = 0; row < height; ++row) {
    raw.push_back(0);
    raw.insert(raw.end(), rgb.data() + row * rowBytes, rgb.data() + (row + 1) * rowBytes);
  }
  // zlib: header (deflate, 32 KiB window, no dictionary), stored blocks of at most 65535 bytes,
  // then the Adler-32 of the raw data, big-endian.
  std::vector<std::uint8_t> zlib{0x78, 0x01};
  std::uint32_t a = 1, b = 0;
  for (std::size_t at = 0; at < raw.size() || at == 0;) {
    const std::size_t size = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + size == raw.size();
    zlib.push_back(last ? 1 : 0);
    const auto len = static_cast<std::uint16_t>(size);
    const auto nlen = static_cast<std::uint16_t>(~len);
    zlib.insert(zlib.end(),
                {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                 static_cast<std::uint8_t>(nlen), static_cast<std::uint8_t>(nlen >> 8)});
    for (std::size_t i = at; i < at + size; ++i) {
      a = (a + raw[i]) % 65521;
      b = (b + a) % 65521;
    }
    zlib.insert(zlib.end(), raw.data() + at, raw.data() + at + size);
    at += size;
    if (last) break;
  }
  putBig32(zlib, (b << 16) | a);

  std::vector<std::uint8_t> header;
  putBig32(header, static_cast<std::uint32_t>(width));
  putBig32(header, static_cast<std::uint32_t>(height));
  header.insert(header.end(),
                {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter set, no interlace
  std::vector<std::uint8_t> png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", zlib);
  putChunk(png, "IEND", {});
  return png;
}

// Writes the frame as a PNG at `path`, through a temporary file renamed into place, so a reader
// never sees half a picture. False (with errno set) when it could not be written.
inline bool writeNv12AsPng(const std::uint8_t* frame, int width, int height,
                           const std::string& path) {
  const std::vector<std::uint8_t> png = encodePng(nv12ToRgb(frame, width, height), width, height);
  const std::string temporary = path + ".partial";
  std::FILE* file = std::fopen(temporary.c_str(), "wb");
  if (!file) return false;
  const bool written = std::fwrite(png.data(), 1, png.size(), file) == png.size();
  if (std::fclose(file) != 0 || !written) {
    std::remove(temporary.c_str());
    return false;
  }
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace frame_png
