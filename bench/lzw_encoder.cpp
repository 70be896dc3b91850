// The LZW codec alone, with the predictor, on one thread: tezmor's against
// libtiff's, over every strip of an 8000 x 6000 picture drawn as
// make_bench_image draws its input (gradients, hard-edged shapes, grain), in
// colour and in grey, cut into strips as the TIFF writer cuts them (8 KiB of
// rows, at least one). The figure is uncompressed bytes per second.
//   build/bench/lzw_encoder
//   build/bench/lzw_encoder --benchmark_repetitions=5 --benchmark_report_aggregates_only=true
#include "lzw_encoder.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

using tezmor::lzw::lzw_compressed_bound;
using tezmor::lzw::LzwCodec;
using tezmor::lzw::LzwStripEncoder;

namespace {

constexpr std::uint32_t width = 8000, height = 6000;

// Rows in file order, samples red, green, blue; grey from the same picture.
std::vector<std::uint8_t> draw(unsigned channels) {
  std::vector<std::uint8_t> bytes(std::size_t{width} * height * channels);
  std::mt19937 random(3);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      const double u = x / double(width - 1), v = y / double(height - 1);
      double red = 200 * u + 30, green = 180 * v + 40, blue = 160 * (1 - u) * (1 - v) + 50;
      const double dx = u - 0.35, dy = v - 0.5;
      if (std::fmod(std::sqrt(dx * dx + dy * dy) * 40, 2.0) < 1 && dx * dx + dy * dy < 0.09) red = green = blue = 235;
      if (u > 0.6 && u < 0.9 && v > 0.2 && v < 0.8 && (int(u * 60) + int(v * 60)) % 2 == 0) red = green = blue = 25;
      std::uint8_t samples[3];
      const double levels[3] = {red, green, blue};
      for (int c = 0; c < 3; ++c)
        samples[c] = static_cast<std::uint8_t>(std::clamp(levels[c] + grain(random), 0.0, 255.0));
      std::uint8_t* pixel = bytes.data() + (std::size_t{y} * width + x) * channels;
      if (channels == 3)
        std::copy_n(samples, 3, pixel);
      else
        *pixel = static_cast<std::uint8_t>((77 * samples[0] + 150 * samples[1] + 29 * samples[2]) >> 8);
    }
  }
  return bytes;
}

const std::vector<std::uint8_t>& picture(unsigned channels) {
  static const std::vector<std::uint8_t> colour = draw(3), grey = draw(1);
  return channels == 3 ? colour : grey;
}

// Arguments: channels, codec (0 tezmor's, 1 libtiff's).
void BM_encode_picture(benchmark::State& state) {
  const auto channels = static_cast<unsigned>(state.range(0));
  const LzwCodec codec = state.range(1) == 0 ? LzwCodec::tezmor : LzwCodec::libtiff;
  const std::vector<std::uint8_t>& rows = picture(channels);
  const std::size_t row_bytes = std::size_t{width} * channels;
  const auto rows_per_strip = static_cast<std::uint32_t>(std::max<std::size_t>(1, 8192 / row_bytes));
  LzwStripEncoder encoder(codec);
  std::vector<std::uint8_t> out;
  out.reserve(lzw_compressed_bound(row_bytes * rows_per_strip));
  std::uint64_t compressed = 0;
  for (auto _ : state) {
    compressed = 0;
    for (std::uint32_t row = 0; row < height; row += rows_per_strip) {
      out.clear();
      const std::uint32_t strip_rows = std::min(rows_per_strip, height - row);
      compressed += encoder.encode({rows.data() + row * row_bytes, row_bytes, strip_rows, channels, true}, &out);
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.counters["compressed_MB"] = static_cast<double>(compressed) / 1e6;
}

BENCHMARK(BM_encode_picture)
    ->ArgNames({"channels", "libtiff"})
    ->Args({3, 0})
    ->Args({3, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
