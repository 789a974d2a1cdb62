// Packing a '420v' buffer with 64-byte padded strides, against one plain memcpy of the same
// number of bytes into the same reused destination, and the same packing shared out between the
// caller and utility workers.

#include <benchmark/benchmark.h>

#include <cstring>
#include <utility>
#include <vector>

#include "output/packed_frame.h"
#include "output/row_packing.h"

namespace {

struct Padded {
  std::int64_t width, height, stride;
  std::vector<std::uint8_t> luma, chroma;
  Padded(std::int64_t w, std::int64_t h)
      : width(w),
        height(h),
        stride((w + 63) / 64 * 64),
        luma(static_cast<std::size_t>(stride * h), 0x50),
        chroma(static_cast<std::size_t>(stride * h / 2), 0x80) {}
};

// Packs both planes into `frame`, sized already, with `split`.
void pack(const Padded& source, talvenor::output::PackedFrame& frame,
          talvenor::output::CopySplit split) {
  const talvenor::output::RowCopy planes[] = {
      {frame.data(), source.luma.data(), source.stride, source.width, source.height},
      {frame.data() + source.width * source.height, source.chroma.data(), source.stride,
       source.width, source.height / 2},
  };
  talvenor::output::packRows(planes, split);
}

// On the caller alone.
void BM_PackPlanes(benchmark::State& state) {
  const Padded source(state.range(0), state.range(1));
  talvenor::output::PackedFrame frame(
      static_cast<std::size_t>(talvenor::output::packedFrameSize(source.width, source.height)));
  for (auto _ : state) {
    pack(source, frame, {.parts = 1, .leastPartBytes = 0});
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// Split into range(2) parts whatever the size, to find where splitting starts to pay.
void BM_PackPlanesSplit(benchmark::State& state) {
  const Padded source(state.range(0), state.range(1));
  talvenor::output::PackedFrame frame(
      static_cast<std::size_t>(talvenor::output::packedFrameSize(source.width, source.height)));
  for (auto _ : state) {
    pack(source, frame, {.parts = static_cast<int>(state.range(2)), .leastPartBytes = 0});
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// As the frame handler packs: the default split.
void BM_PackPlanesDefault(benchmark::State& state) {
  const Padded source(state.range(0), state.range(1));
  talvenor::output::PackedFrame frame(
      static_cast<std::size_t>(talvenor::output::packedFrameSize(source.width, source.height)));
  for (auto _ : state) {
    pack(source, frame, talvenor::output::defaultCopySplit);
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frame.size()));
}

// The same packing into a freshly reserved frame every time, as without storage reuse.
void BM_PackFresh(benchmark::State& state) {
  const Padded source(state.range(0), state.range(1));
  const auto bytes =
      static_cast<std::size_t>(talvenor::output::packedFrameSize(source.width, source.height));
  for (auto _ : state) {
    // Value-initialising would touch every page first; reserve and insert, as before reuse.
    talvenor::output::PackedFrame frame;
    frame.reserve(bytes);
    for (const auto& [plane, rows] :
         {std::pair{&source.luma, source.height}, std::pair{&source.chroma, source.height / 2}}) {
      for (std::int64_t r = 0; r < rows; ++r) {
        const std::uint8_t* row = plane->data() + r * source.stride;
        frame.insert(frame.end(), row, row + source.width);
      }
    }
    benchmark::DoNotOptimize(frame.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void BM_PlainMemcpy(benchmark::State& state) {
  const auto bytes = static_cast<std::size_t>(state.range(0) * state.range(1) * 3 / 2);
  std::vector<std::uint8_t> source(bytes, 0x50);
  std::vector<std::uint8_t> destination(bytes);
  for (auto _ : state) {
    std::memcpy(destination.data(), source.data(), bytes);
    benchmark::DoNotOptimize(destination.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

BENCHMARK(BM_PackPlanes)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460})->UseRealTime();
BENCHMARK(BM_PackPlanesSplit)
    ->ArgsProduct({{1920}, {1080}, {2, 4}})
    ->ArgsProduct({{3840}, {2160}, {2, 3, 4}})
    ->ArgsProduct({{8192}, {5460}, {2, 3, 4}})
    ->UseRealTime();
BENCHMARK(BM_PackPlanesDefault)
    ->Args({1920, 1080})
    ->Args({3840, 2160})
    ->Args({8192, 5460})
    ->UseRealTime();
BENCHMARK(BM_PackFresh)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460});
BENCHMARK(BM_PlainMemcpy)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460});

}  // namespace

BENCHMARK_MAIN();
