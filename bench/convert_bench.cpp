// Per-frame cost of the BGRX to NV12 conversions the backends share.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "frames/frame_converter.h"
#include "frames/frame_maker.h"
#include "frames/pixel_buffer_pool.h"

namespace talvenor::platform::frames {
namespace {

std::vector<std::uint8_t> randomBgrx(int width, int height) {
  std::vector<std::uint8_t> bgrx(std::size_t{4} * width * height);
  std::mt19937 random(1);
  for (auto& byte : bgrx) byte = static_cast<std::uint8_t>(random());
  return bgrx;
}

void setCounters(benchmark::State& state, int width, int height) {
  state.SetItemsProcessed(state.iterations() * width * height);  // source pixels
}

// Arguments: width, height.
void exactConversion(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> bgrx = randomBgrx(width, height);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  std::vector<std::uint8_t> chroma(luma.size() / 2);
  for (auto _ : state) {
    convertBgrxToNv12(bgrx.data(), std::size_t{4} * width, luma.data(), width, chroma.data(), width,
                      width, height);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
  }
  setCounters(state, width, height);
}
BENCHMARK(exactConversion)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);

using ScalingKernel = void (*)(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t,
                               std::uint8_t*, std::size_t, int, int);

// A kernel that scales by a fixed ratio while converting; the output is the source times
// denominator / numerator. Arguments: source width, height.
void fusedScaling(benchmark::State& state, ScalingKernel kernel, int numerator, int denominator) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const int outputWidth = width * denominator / numerator;
  const int outputHeight = height * denominator / numerator;
  const std::vector<std::uint8_t> bgrx = randomBgrx(width, height);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(outputWidth) * outputHeight);
  std::vector<std::uint8_t> chroma(luma.size() / 2);
  for (auto _ : state) {
    kernel(bgrx.data(), std::size_t{4} * width, luma.data(), outputWidth, chroma.data(),
           outputWidth, outputWidth, outputHeight);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
  }
  setCounters(state, width, height);
}
BENCHMARK_CAPTURE(fusedScaling, halved, convertBgrxToNv12Halved, 2, 1)
    ->Args({3840, 2160})
    ->Args({2560, 1440})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fusedScaling, halvedReference, convertBgrxToNv12HalvedReference, 2, 1)
    ->Args({3840, 2160})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fusedScaling, twoThirds, convertBgrxToNv12TwoThirds, 3, 2)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fusedScaling, thirds, convertBgrxToNv12Thirds, 3, 1)
    ->Args({3840, 2160})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(fusedScaling, twoThirdsReference, convertBgrxToNv12TwoThirdsReference, 3, 2)
    ->Args({1920, 1080})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);

void referenceConversion(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const std::vector<std::uint8_t> bgrx = randomBgrx(width, height);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(width) * height);
  std::vector<std::uint8_t> chroma(luma.size() / 2);
  for (auto _ : state) {
    convertBgrxToNv12Reference(bgrx.data(), std::size_t{4} * width, luma.data(), width,
                               chroma.data(), width, width, height);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
  }
  setCounters(state, width, height);
}
BENCHMARK(referenceConversion)
    ->Args({1920, 1080})
    ->ArgNames({"width", "height"})
    ->Unit(benchmark::kMillisecond);

// Arguments: source width, height, output width, height, scaler threads. Wall time, since
// slice threads work off the calling thread.
void scaledConversion(benchmark::State& state) {
  const auto sourceWidth = static_cast<int>(state.range(0));
  const auto sourceHeight = static_cast<int>(state.range(1));
  const auto outputWidth = static_cast<int>(state.range(2));
  const auto outputHeight = static_cast<int>(state.range(3));
  auto made = FrameConverter::create(sourceWidth, sourceHeight, outputWidth, outputHeight,
                                     {.scalerThreads = static_cast<int>(state.range(4))});
  if (!made.ok()) {
    state.SkipWithError(made.error().localizedDescription.c_str());
    return;
  }
  const std::vector<std::uint8_t> bgrx = randomBgrx(sourceWidth, sourceHeight);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(outputWidth) * outputHeight);
  std::vector<std::uint8_t> chroma(luma.size() / 2);
  for (auto _ : state) {
    (*made)->convert(bgrx.data(), std::size_t{4} * sourceWidth, luma.data(), outputWidth,
                     chroma.data(), outputWidth);
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
  }
  setCounters(state, sourceWidth, sourceHeight);
}
BENCHMARK(scaledConversion)
    ->ArgsProduct({{3840}, {2160}, {1920}, {1080}, {1, 2, 4, 8}})
    ->ArgsProduct({{1920}, {1080}, {1280}, {720}, {1, 2, 4}})
    ->ArgsProduct({{3840}, {2160}, {1280}, {720}, {1, 4}})
    ->ArgsProduct({{2560}, {1600}, {1920}, {1080}, {1, 4}})
    ->ArgsProduct({{3840}, {2160}, {1600}, {900}, {1, 4}})
    ->ArgsProduct({{1366}, {768}, {1280}, {720}, {1}})
    // Pictures far smaller than the source, area averaged in integers, against swscale's last
    // one-pass ratio.
    ->ArgsProduct({{1920}, {1080}, {2}, {2}, {1}})
    ->ArgsProduct({{3840}, {2160}, {16}, {8}, {1}})
    ->ArgsProduct({{3840}, {2160}, {32}, {18}, {1}})
    ->ArgNames({"sw", "sh", "ow", "oh", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: source width, height, output width, height, band bytes. The picture goes through
// convertBand() in bands of the largest multiple of bandAlignment() rows within that many source
// bytes, as a backend that reads its picture in bands hands it over; 0 bytes converts it whole with
// convert().
void bandedConversion(benchmark::State& state) {
  const auto sourceWidth = static_cast<int>(state.range(0));
  const auto sourceHeight = static_cast<int>(state.range(1));
  const auto outputWidth = static_cast<int>(state.range(2));
  const auto outputHeight = static_cast<int>(state.range(3));
  const auto bandBytes = static_cast<std::size_t>(state.range(4));
  auto made = FrameConverter::create(sourceWidth, sourceHeight, outputWidth, outputHeight);
  if (!made.ok()) {
    state.SkipWithError(made.error().localizedDescription.c_str());
    return;
  }
  FrameConverter& converter = **made;
  const std::size_t stride = std::size_t{4} * sourceWidth;
  const int alignment = converter.bandAlignment();
  const int bandRows =
      std::max(alignment, static_cast<int>(bandBytes / stride) / alignment * alignment);
  const std::vector<std::uint8_t> bgrx = randomBgrx(sourceWidth, sourceHeight);
  std::vector<std::uint8_t> luma(static_cast<std::size_t>(outputWidth) * outputHeight);
  std::vector<std::uint8_t> chroma(luma.size() / 2);
  for (auto _ : state) {
    if (bandBytes == 0) {
      converter.convert(bgrx.data(), stride, luma.data(), outputWidth, chroma.data(), outputWidth);
    } else {
      for (int row = 0; row < sourceHeight; row += bandRows) {
        converter.convertBand(bgrx.data() + row * stride, stride, row,
                              std::min(bandRows, sourceHeight - row), luma.data(), outputWidth,
                              chroma.data(), outputWidth);
      }
    }
    benchmark::DoNotOptimize(luma.data());
    benchmark::DoNotOptimize(chroma.data());
  }
  state.counters["bandRows"] = bandBytes == 0 ? sourceHeight : bandRows;
  setCounters(state, sourceWidth, sourceHeight);
}
BENCHMARK(bandedConversion)
    ->ArgsProduct({{3840}, {2160}, {1920}, {1080}, {0, 1 << 20}})
    ->ArgsProduct({{1920}, {1080}, {1920}, {1080}, {0, 1 << 20}})
    ->ArgsProduct({{1920}, {1080}, {1280}, {720}, {0, 1 << 20}})
    ->ArgsProduct({{3840}, {2160}, {1600}, {900}, {0, 1 << 20}})
    ->ArgNames({"sw", "sh", "ow", "oh", "bandBytes"})
    ->Unit(benchmark::kMillisecond);

// Arguments: upright width, height, output width, height, orientation (Wayland's number), fresh.
// A whole picture made into a pool buffer by the frame maker, as a backend does, from a picture
// stored turned by that orientation (a monitor turned or mirrored): against orientation 0, the
// cost of turning inside the conversion. With fresh 0 the same picture each time, so it is read
// from the cache; with fresh 1 one of pictures that together outgrow the last-level cache, as a
// compositor's new picture is never in ours.
void turnedFrame(benchmark::State& state) {
  const auto width = static_cast<int>(state.range(0));
  const auto height = static_cast<int>(state.range(1));
  const auto outputWidth = static_cast<int>(state.range(2));
  const auto outputHeight = static_cast<int>(state.range(3));
  const Orientation orientation =
      orientationFromWayland(static_cast<std::uint32_t>(state.range(4)));
  auto made = FrameMaker::create(width, height, {0, 1, 2}, outputWidth, outputHeight);
  if (!made.ok()) {
    state.SkipWithError(made.error().localizedDescription.c_str());
    return;
  }
  FrameMaker& maker = **made;
  const int storedWidth = swapsSides(orientation) ? height : width;
  const std::size_t pictureBytes =
      std::size_t{4} * static_cast<std::size_t>(width) * static_cast<std::size_t>(height);
  constexpr std::size_t beyondCache = std::size_t{256} << 20;
  const std::size_t count =
      state.range(5) != 0 ? (beyondCache + pictureBytes - 1) / pictureBytes : 1;
  // The same bytes either way up.
  const std::vector<std::uint8_t> first = randomBgrx(width, height);
  const std::vector<std::vector<std::uint8_t>> stored(count, first);
  PixelBufferPool pool(static_cast<std::size_t>(outputWidth),
                       static_cast<std::size_t>(outputHeight), 2);
  std::size_t next = 0;
  for (auto _ : state) {
    const Picture picture{stored[next].data(),
                          std::size_t{4} * static_cast<std::size_t>(storedWidth), orientation};
    next = (next + 1) % count;
    maker.pictureChanged(picture, nullptr);
    std::shared_ptr<Nv12PixelBuffer> frame = maker.makeFrame(pool);
    benchmark::DoNotOptimize(frame.get());
  }
  setCounters(state, width, height);
}
BENCHMARK(turnedFrame)
    ->ArgsProduct({{1920}, {1080}, {1920}, {1080}, {0, 1, 2, 4, 7}, {0, 1}})
    ->ArgsProduct({{1080}, {1920}, {1080}, {1920}, {0, 1, 2, 4, 7}, {0, 1}})
    ->ArgsProduct({{3840}, {2160}, {1920}, {1080}, {0, 1, 2, 4, 7}, {0, 1}})
    ->ArgsProduct({{2160}, {3840}, {1080}, {1920}, {0, 1, 3}, {0, 1}})
    ->ArgsProduct({{1920}, {1080}, {1280}, {720}, {0, 1, 2}, {0, 1}})
    ->ArgNames({"w", "h", "ow", "oh", "transform", "fresh"})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvenor::platform::frames
