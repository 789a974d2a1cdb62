// Packing a '420v' buffer with 64-byte padded strides, against one plain memcpy of the same
// number of bytes into the same reused destination.

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "output/packed_frame.h"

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

void BM_PackPlanes(benchmark::State& state) {
  const Padded source(state.range(0), state.range(1));
  talvenor::output::PackedFrame frame;
  frame.reserve(
      static_cast<std::size_t>(talvenor::output::packedFrameSize(source.width, source.height)));
  for (auto _ : state) {
    frame.clear();
    talvenor::output::appendRows(frame, source.luma.data(), source.stride, source.width,
                                 source.height);
    talvenor::output::appendRows(frame, source.chroma.data(), source.stride, source.width,
                                 source.height / 2);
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
    talvenor::output::PackedFrame frame;
    frame.reserve(bytes);
    talvenor::output::appendRows(frame, source.luma.data(), source.stride, source.width,
                                 source.height);
    talvenor::output::appendRows(frame, source.chroma.data(), source.stride, source.width,
                                 source.height / 2);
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

BENCHMARK(BM_PackPlanes)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460});
BENCHMARK(BM_PackFresh)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460});
BENCHMARK(BM_PlainMemcpy)->Args({1920, 1080})->Args({3840, 2160})->Args({8192, 5460});

}  // namespace

BENCHMARK_MAIN();
