// Three channels, where lanes across output columns do not pay: a lane is a
// channel of one output pixel (its three channels side by side, the fourth
// lane computed and dropped), and the tap weight one double for all of them.
//
// When the taps of four output columns spread over more than sixteen source
// columns, preparing them costs more than the sums: most source columns are
// never read. A pixel's three bytes, and the next one, convert to the four
// lanes in one step, so each sample is read straight from the source at
// every tap. The next byte always exists, even after the last scanline's
// last pixel, which the library need not pad: at a column scale s over 4 no
// tap reaches the source's last column, since the last output column's
// last tap is at most (W' - 1) s + 1.5 = W - s + 1.5. The four source scanlines of an output scanline stay in the
// second-level cache while it is computed, and are read in order.
//
// Where the taps of neighbouring output pixels overlap and the column
// weights do not repeat, the source pixels of a strip are converted once
// instead (the converted-pixels variant, AVX2 only).
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "source_rows.h"
#include "variants.h"

namespace tezmor::resample {

namespace {

// The four bytes are widened by interleaving them with zeros, which each
// instruction set does in a couple of instructions (a zero extension with
// AVX2, unpacks with the baseline); a plain element-wise conversion of the
// bytes is taken apart byte by byte by the compiler.
inline __attribute__((always_inline)) void load_pixel(Quad& lanes, const std::uint8_t* pixel) {
  Bytes bytes = {};
  std::memcpy(&bytes, pixel, 4);
  const Bytes widened =
      __builtin_shufflevector(bytes, Bytes{}, 0, 16, 16, 16, 1, 16, 16, 16, 2, 16, 16, 16, 3, 16, 16, 16);
  lanes = __builtin_convertvector((QuadWholes)widened, Quad);
}

inline __attribute__((always_inline)) void resample_pixels(const std::uint8_t* const tap_rows[taps],
                                                           const double row_weight[taps], const AxisTaps& columns,
                                                           std::size_t first_column, std::size_t end_column,
                                                           std::uint8_t* output_row) {
  for (std::size_t j = first_column; j < end_column; j += pixels_in_flight) {
    Quad sum[pixels_in_flight] = {};
    // One tap row at a time: fully unrolled, the compiler hoists all 64
    // weights and sample offsets ahead and runs out of registers.
#pragma GCC unroll 1
    for (int k = 0; k < taps; ++k) {
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < pixels_in_flight; ++g) {
          const double tap_weight = columns.weight[l][j + g] * row_weight[k];
          Quad sample;
          load_pixel(sample, tap_rows[k] + std::size_t{columns.index[l][j + g]} * 3);
          sum[g] = sample * tap_weight + sum[g];
        }
      }
    }
    const std::size_t stored = std::min<std::size_t>(pixels_in_flight, end_column - j);
    for (std::size_t g = 0; g < stored; ++g) {
      const QuadWholes whole = __builtin_convertvector(sum[g], QuadWholes);
      for (unsigned m = 0; m < 3; ++m) output_row[(j + g) * 3 + m] = static_cast<std::uint8_t>(whole[m] & 0xFF);
    }
  }
}

#if defined(__x86_64__)
// The same sums with AVX2 written out: the compiler splits the generic
// conversion above into two halves and spills the weights, at less than
// half this speed (`build/bench/resample_benchmark
// --benchmark_filter='BM_resample(_baseline)?/channels:3/percent:200/threads:1'`). The arithmetic units are what limits
// this kernel, so the column weight is spread over a pixel's lanes by a broadcast load, which takes none of them (a
// permutation of four weights multiplied at once takes one per tap, and measured slower by the same benchmark), then
// multiplied by the row weight in every lane: the same product as the scalar one. A pixel's bytes are zero-extended and
// converted straight from memory. Truncated toward zero, as sample_from_sum does. The sums are converted all together
// first: indexing them by a count known only at run time would make the compiler keep them in memory throughout the
// taps.
__attribute__((target("avx2"), always_inline)) inline void store_pixels_avx2(const __m256d sum[pixels_in_flight],
                                                                             std::size_t stored, std::uint8_t* output) {
  alignas(16) std::int32_t whole[pixels_in_flight][quad];
#pragma GCC unroll 4
  for (unsigned g = 0; g < pixels_in_flight; ++g)
    _mm_store_si128(reinterpret_cast<__m128i*>(whole[g]), _mm256_cvttpd_epi32(sum[g]));
  for (std::size_t g = 0; g < stored; ++g)
    for (unsigned m = 0; m < 3; ++m) output[g * 3 + m] = static_cast<std::uint8_t>(whole[g][m] & 0xFF);
}

// A source pixel's lanes, straight from its bytes, or from the converted
// pixels of a strip that starts at source column `first`.
template <bool last_column>
__attribute__((target("avx2"), always_inline)) inline __m256d pixel_lanes_avx2(const std::uint8_t* pixel) {
  std::int32_t bytes = 0;
  std::memcpy(&bytes, pixel, last_column ? 3 : 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
}

__attribute__((target("avx2"), always_inline)) inline __m256d source_pixel_avx2(const std::uint8_t* row,
                                                                                std::uint32_t column, std::uint32_t) {
  return pixel_lanes_avx2<false>(row + std::size_t{column} * 3);
}

__attribute__((target("avx2"), always_inline)) inline __m256d converted_pixel_avx2(const double* row,
                                                                                   std::uint32_t column,
                                                                                   std::uint32_t first) {
  return _mm256_loadu_pd(row + std::size_t{column - first} * quad);
}

// Output columns first_column to end_column of one output scanline from its
// four tap rows.
template <typename Row, __m256d (*sample_at)(const Row* row, std::uint32_t column, std::uint32_t first_source)>
__attribute__((target("avx2"), always_inline)) inline void resample_pixels_avx2(
    const Row* const tap_rows[taps], const double row_weight[taps], const AxisTaps& columns, std::uint32_t first_source,
    std::size_t first_column, std::size_t end_column, std::uint8_t* output_row) {
  const std::uint32_t* const index[taps] = {columns.index[0], columns.index[1], columns.index[2], columns.index[3]};
  const double* const weight[taps] = {columns.weight[0], columns.weight[1], columns.weight[2], columns.weight[3]};
  for (std::size_t j = first_column; j < end_column; j += pixels_in_flight) {
    __m256d sum[pixels_in_flight];
    for (unsigned g = 0; g < pixels_in_flight; ++g) sum[g] = _mm256_setzero_pd();
#pragma GCC unroll 1
    for (int k = 0; k < taps; ++k) {
      const Row* row = tap_rows[k];
      const __m256d weight_of_row = _mm256_set1_pd(row_weight[k]);
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < pixels_in_flight; ++g) {
          const __m256d tap_weight = _mm256_mul_pd(_mm256_broadcast_sd(weight[l] + j + g), weight_of_row);
          const __m256d sample = sample_at(row, index[l][j + g], first_source);
          sum[g] = _mm256_add_pd(_mm256_mul_pd(sample, tap_weight), sum[g]);
        }
      }
    }
    store_pixels_avx2(sum, std::min<std::size_t>(pixels_in_flight, end_column - j), output_row + j * 3);
  }
}

__attribute__((target("avx2"))) void resample_row_by_pixels_avx2(const std::uint8_t* const tap_rows[taps],
                                                                 const double row_weight[taps],
                                                                 const ColumnTables& columns,
                                                                 std::uint8_t* output_row) {
  resample_pixels_avx2<std::uint8_t, source_pixel_avx2>(tap_rows, row_weight, columns.axis, 0, 0, columns.width,
                                                        output_row);
}

// --- Converted source pixels ------------------------------------------------------

// Source pixels a slot holds converted, and the doubles of one slot
// (staggered by a cache line, as the prepared arrays of lanes across columns
// are).
constexpr std::size_t converted_span = 128;
constexpr std::size_t converted_slot_doubles = converted_span * quad + 64 / sizeof(double);

// Source pixels first to end of a scanline of source_width pixels, each as
// four lanes. Here the taps do reach the last pixel, and of it only its own
// three bytes are read.
__attribute__((target("avx2"))) void convert_source_pixels_avx2(const std::uint8_t* scanline, std::size_t first,
                                                                std::size_t end, std::size_t source_width,
                                                                double* converted) {
  const std::size_t before_last = std::min(end, source_width - 1);
  for (std::size_t q = first; q < before_last; ++q)
    _mm256_storeu_pd(converted + (q - first) * quad, pixel_lanes_avx2<false>(scanline + q * 3));
  if (end == source_width)
    _mm256_storeu_pd(converted + (end - 1 - first) * quad, pixel_lanes_avx2<true>(scanline + (end - 1) * 3));
}

// Output columns first_column to end_column of one output scanline, from
// the converted source pixels (first_source onward) of its four tap rows.
__attribute__((target("avx2"))) void resample_strip_by_converted_pixels_avx2(
    const double* const tap_rows[taps], const double row_weight[taps], const AxisTaps& columns,
    std::uint32_t first_source, std::size_t first_column, std::size_t end_column, std::uint8_t* output_row) {
  resample_pixels_avx2<double, converted_pixel_avx2>(tap_rows, row_weight, columns, first_source, first_column,
                                                     end_column, output_row);
}

// Output scanlines first_row to end_row, strip by strip; a strip is as many
// whole groups of output columns as a slot's source pixels serve.
__attribute__((target("avx2"))) void resample_row_block_by_converted_pixels_avx2(
    const ResamplePlan& plan, const ColumnTables& columns, const RowTaps& rows, std::uint32_t first_row,
    std::uint32_t end_row, const OutputRows& output, double* scratch) {
  const std::uint32_t* first_tap_index = columns.axis.index[0];
  const std::uint32_t* last_tap_index = columns.axis.index[taps - 1];
  const std::size_t width = columns.width;
  for (std::size_t first_column = 0, end_column = 0; first_column < width; first_column = end_column) {
    // One group always fits: at a column scale of 3 its taps span 14 pixels.
    const std::uint32_t first_source = first_tap_index[first_column];
    end_column = first_column + pixels_in_flight;
    while (end_column < width && last_tap_index[end_column + pixels_in_flight - 1] - first_source < converted_span)
      end_column += pixels_in_flight;
    const std::uint32_t end_source = last_tap_index[end_column - 1] + 1;
    end_column = std::min(end_column, width);
    RowSlots slots;
    for (std::uint32_t i = first_row; i < end_row; ++i) {
      int slot_of[taps];
      find_tap_rows(rows, i, slots, slot_of, [&](std::uint32_t source_row, int slot) {
        prefetch_later_row(plan, source_row, std::size_t{first_source} * 3, std::size_t{end_source} * 3);
        convert_source_pixels_avx2(plan.source.scanline(source_row), first_source, end_source, plan.source.width,
                                   scratch + slot * converted_slot_doubles);
      });
      const double* tap_rows[taps];
      double row_weight[taps];
      for (int k = 0; k < taps; ++k) {
        tap_rows[k] = scratch + slot_of[k] * converted_slot_doubles;
        row_weight[k] = rows.weight(k, i);
      }
      prefetch_later_output_row(output, i, end_row, first_column * 3, end_column * 3);
      resample_strip_by_converted_pixels_avx2(tap_rows, row_weight, columns.axis, first_source, first_column,
                                              end_column, output.row(i));
    }
  }
}
#endif

template <InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block_by_pixels(const ResamplePlan& plan,
                                                                        const ColumnTables& columns,
                                                                        const RowTaps& rows, std::uint32_t first_row,
                                                                        std::uint32_t end_row,
                                                                        const OutputRows& output) {
  for (std::uint32_t i = first_row; i < end_row; ++i) {
    const std::uint8_t* tap_rows[taps];
    double row_weight[taps];
    for (int k = 0; k < taps; ++k) {
      tap_rows[k] = plan.source.scanline(rows.index(k, i));
      row_weight[k] = rows.weight(k, i);
    }
#if defined(__x86_64__)
    if (set == InstructionSet::avx2) {
      resample_row_by_pixels_avx2(tap_rows, row_weight, columns, output.row(i));
      continue;
    }
#endif
    resample_pixels(tap_rows, row_weight, columns.axis, 0, columns.width, output.row(i));
  }
}

void resample_row_block_by_pixels_baseline(const ResamplePlan& plan, const ColumnTables& columns, const RowTaps& rows,
                                           std::uint32_t first_row, std::uint32_t end_row, const OutputRows& output,
                                           double*) {
  resample_row_block_by_pixels<InstructionSet::baseline>(plan, columns, rows, first_row, end_row, output);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void resample_row_block_by_pixels_avx2(const ResamplePlan& plan,
                                                                       const ColumnTables& columns, const RowTaps& rows,
                                                                       std::uint32_t first_row, std::uint32_t end_row,
                                                                       const OutputRows& output, double*) {
  resample_row_block_by_pixels<InstructionSet::avx2>(plan, columns, rows, first_row, end_row, output);
}
#endif

}  // namespace

RowBlockFunction across_channels_row_block(InstructionSet set) {
#if defined(__x86_64__)
  if (set == InstructionSet::avx2) return resample_row_block_by_pixels_avx2;
#endif
  (void)set;
  return resample_row_block_by_pixels_baseline;
}

RowBlockFunction converted_pixels_row_block() {
#if defined(__x86_64__)
  return resample_row_block_by_converted_pixels_avx2;
#else
  return nullptr;
#endif
}

std::size_t converted_pixels_workspace_bytes() {
#if defined(__x86_64__)
  return taps * converted_slot_doubles * sizeof(double);
#else
  return 0;
#endif
}

}  // namespace tezmor::resample
