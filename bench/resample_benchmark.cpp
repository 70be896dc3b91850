// Resampling speed in output megapixels per second, on a 4000 x 3000 picture
// of noise, 8-bit and 24-bit, reduced by 2 and enlarged by 2, on one thread
// and on every usable processor.
//   build/bench/resample_benchmark
//   build/bench/resample_benchmark --benchmark_filter=scalar   (the plain path, slow)
//   build/bench/resample_benchmark --benchmark_filter=side_by_side   (how much a
//     core slows down when the others are busy too)
//   build/bench/resample_benchmark --benchmark_filter=BM_resample_rows   (the row
//     kernel on one thread, called for pieces of a few scanlines as a
//     streaming writer calls it, against whole blocks)
//   build/bench/resample_benchmark --benchmark_filter=BM_tezmor_resample   (the C
//     library's call, a picture held top first)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "imageio.h"
#include "test_support.h"
#include "tezmor/tezmor.h"

using tezmor::common::usable_processors;
using tezmor::imageio::resample_bspline;
using tezmor::resample::best_instruction_set;
using tezmor::resample::InstructionSet;
using tezmor::resample::plan_resample;
using tezmor::resample::release_resample_plan;
using tezmor::resample::resample_fast;
using tezmor::resample::resample_rows;
using tezmor::resample::resample_scalar;
using tezmor::resample::resample_workspace_bytes;
using tezmor::resample::ResamplePlan;
using tezmor::resample::SampleBlock;

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

constexpr std::uint32_t source_width = 4000, source_height = 3000;

Bitmap noise_bitmap(unsigned channels, std::uint32_t width = source_width, std::uint32_t height = source_height) {
  Bitmap bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels * 8)),
                FreeImage_Unload);
  std::mt19937 random(1);
  for (std::uint32_t r = 0; r < height; ++r) {
    BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(r));
    for (std::uint32_t q = 0; q < width * channels; ++q) line[q] = static_cast<BYTE>(random());
  }
  return bitmap;
}

SampleBlock block_of(FIBITMAP* bitmap) {
  return {FreeImage_GetBits(bitmap), FreeImage_GetPitch(bitmap), FreeImage_GetWidth(bitmap),
          FreeImage_GetHeight(bitmap)};
}

// Arguments: channels, output size in percent of the source's, threads (0
// for every usable processor, -1 for the scalar path); the kernels of `set`.
void resample_with(benchmark::State& state, InstructionSet set) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto width = static_cast<std::uint32_t>(source_width * state.range(1) / 100);
  const auto height = static_cast<std::uint32_t>(source_height * state.range(1) / 100);
  const bool scalar = state.range(2) < 0;
  const unsigned threads = state.range(2) == 0 ? usable_processors() : static_cast<unsigned>(state.range(2));
  const Bitmap source = noise_bitmap(channels);
  // The output is allocated and touched once, outside the timing: the
  // figure is the arithmetic's, not the first touch of fresh pages.
  const Bitmap output(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels * 8)),
      FreeImage_Unload);
  const SampleBlock from = block_of(source.get()), to = block_of(output.get());
  resample_fast(from, to, channels, threads, set);
  for (auto _ : state) {
    if (scalar)
      resample_scalar(from, to, channels);
    else
      resample_fast(from, to, channels, threads, set);
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = scalar ? 1 : threads;
  state.counters["Mpx/s"] =
      benchmark::Counter(double(width) * height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_resample(benchmark::State& state) { resample_with(state, best_instruction_set()); }

// The compiler's code for every processor, against which the written-out
// kernels are measured: `build/bench/resample_benchmark
// --benchmark_filter='BM_resample(_baseline)?/channels:3/percent:50/threads:1'`.
void BM_resample_baseline(benchmark::State& state) { resample_with(state, InstructionSet::baseline); }

// Arguments: channels, output size in percent of the source's, output
// scanlines per call of the row kernel (0: the whole output in one call,
// which the kernel computes in blocks of its own). One thread; the plan is
// made once, outside the timing, as a streaming writer makes it once per
// run.
void BM_resample_rows(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto width = static_cast<std::uint32_t>(source_width * state.range(1) / 100);
  const auto height = static_cast<std::uint32_t>(source_height * state.range(1) / 100);
  const auto rows_per_call = state.range(2) == 0 ? height : static_cast<std::uint32_t>(state.range(2));
  const Bitmap source = noise_bitmap(channels);
  const Bitmap output(
      FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(channels * 8)),
      FreeImage_Unload);
  const SampleBlock to = block_of(output.get());
  const tezmor::resample::HeldPlan plan(
      plan_resample(block_of(source.get()), width, height, channels, best_instruction_set()));
  const tezmor::resample::AlignedMemory workspace = tezmor::resample::new_workspace(*plan);
  const auto pitch = static_cast<std::ptrdiff_t>(to.pitch);
  for (auto _ : state) {
    for (std::uint32_t first = 0; first < height; first += rows_per_call) {
      const std::uint32_t end = std::min(height, first + rows_per_call);
      resample_rows(*plan, first, end, to.bits + first * to.pitch, pitch, workspace.get());
    }
    benchmark::ClobberMemory();
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(double(width) * height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// The whole call as the tool makes it: allocation of the output bitmap and
// the palette included, on every usable processor.
void BM_resample_bspline(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto width = static_cast<std::uint32_t>(source_width * state.range(1) / 100);
  const auto height = static_cast<std::uint32_t>(source_height * state.range(1) / 100);
  const Bitmap source = noise_bitmap(channels);
  for (auto _ : state) {
    Bitmap output(resample_bspline(source.get(), width, height), FreeImage_Unload);
    benchmark::DoNotOptimize(output.get());
  }
  state.counters["Mpx/s"] =
      benchmark::Counter(double(width) * height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Every benchmark thread reduces a 1000 x 750 picture of its own by 2 on one
// thread, side by side with the others: nothing is shared, and all the
// pictures together take about as much cache as one 4000 x 3000 picture, so
// the rate per thread against the one with a single benchmark thread tells
// how much a core slows down when every core is busy with this code,
// whatever the threads of one call do.
void BM_resample_side_by_side(benchmark::State& state) {
  const std::uint32_t source_side_width = 1000, source_side_height = 750;
  const Bitmap source = noise_bitmap(1, source_side_width, source_side_height);
  const std::uint32_t width = source_side_width / 2, height = source_side_height / 2;
  const Bitmap output(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8), FreeImage_Unload);
  const SampleBlock from = block_of(source.get()), to = block_of(output.get());
  resample_fast(from, to, 1, 1, best_instruction_set());
  for (auto _ : state) {
    resample_fast(from, to, 1, 1, best_instruction_set());
    benchmark::ClobberMemory();
  }
  // The rate is of all the threads' calls over the wall-clock time; per
  // thread is that over the threads.
  state.counters["Mpx/s per thread"] =
      benchmark::Counter(double(width) * height / 1e6 / state.threads(),
                         benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kAvgThreads);
}

// The C library's tezmor_resample on a picture held top first, red, green,
// blue. Arguments: channels, output size in percent of the source's, threads
// (0 for every usable processor).
void BM_tezmor_resample(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const auto width = static_cast<std::uint32_t>(source_width * state.range(1) / 100);
  const auto height = static_cast<std::uint32_t>(source_height * state.range(1) / 100);
  const auto threads = static_cast<unsigned>(state.range(2));
  std::vector<std::uint8_t> source(std::size_t{source_width} * channels * source_height);
  std::mt19937 random(1);
  for (std::uint8_t& sample : source) sample = static_cast<std::uint8_t>(random());
  std::vector<std::uint8_t> output(std::size_t{width} * channels * height);
  const auto call = [&] {
    return tezmor_resample(source.data(), source_width, source_height, std::size_t{source_width} * channels, channels,
                           output.data(), width, height, std::size_t{width} * channels, threads);
  };
  if (call() != TEZMOR_OK) state.SkipWithError("tezmor_resample failed");
  for (auto _ : state) {
    call();
    benchmark::ClobberMemory();
  }
  state.counters["threads"] = threads == 0 ? usable_processors() : threads;
  state.counters["Mpx/s"] =
      benchmark::Counter(double(width) * height / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

// Ratios 0.5 and 2 make the column weights repeat from one quad of output
// columns to the next, and the tap weights are then computed once per
// output scanline; 0.73 and 1.37 are ratios where they do not.
void size_arguments(benchmark::internal::Benchmark* benchmark, std::initializer_list<std::int64_t> threads) {
  benchmark->ArgNames({"channels", "percent", "threads"});
  for (std::int64_t channels : {1, 3})
    for (std::int64_t percent : {50, 200, 73, 137})
      for (std::int64_t thread_count : threads) benchmark->Args({channels, percent, thread_count});
  benchmark->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

BENCHMARK(BM_resample)->Apply([](benchmark::internal::Benchmark* b) { size_arguments(b, {1, 0}); });
BENCHMARK(BM_resample_baseline)->Apply([](benchmark::internal::Benchmark* b) { size_arguments(b, {1}); });
BENCHMARK(BM_resample)->Name("BM_resample_scalar")->Apply([](benchmark::internal::Benchmark* b) {
  size_arguments(b, {-1});
  b->Iterations(1);
});
BENCHMARK(BM_resample_rows)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "percent", "rows"});
  for (std::int64_t channels : {1, 3})
    for (std::int64_t percent : {50, 200})
      for (std::int64_t rows : {8, 16, 32, 0}) b->Args({channels, percent, rows});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
});
BENCHMARK(BM_resample_bspline)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "percent"});
  for (std::int64_t channels : {1, 3})
    for (std::int64_t percent : {50, 200}) b->Args({channels, percent});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
});

BENCHMARK(BM_tezmor_resample)->Apply([](benchmark::internal::Benchmark* b) {
  b->ArgNames({"channels", "percent", "threads"});
  for (std::int64_t channels : {1, 3})
    for (std::int64_t percent : {50, 200})
      for (std::int64_t threads : {1, 0}) b->Args({channels, percent, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
});

BENCHMARK(BM_resample_side_by_side)->Apply([](benchmark::internal::Benchmark* b) {
  b->Threads(1)->Threads(static_cast<int>(usable_processors()));
  b->Unit(benchmark::kMillisecond)->UseRealTime();
});

BENCHMARK_MAIN();
