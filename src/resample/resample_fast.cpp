// The fast path of the resampler: resample_scalar's sums, spread over vector
// lanes and threads without changing one of them.
//
// Each vector lane computes one sum and does for it exactly what
// resample_scalar does: the tap weight is the column weight times the row
// weight, and the sixteen products of a sample are added one at a time to a
// sum that starts at 0, tap rows outer and tap columns inner, every product
// and every sum rounded on its own. Lanes never meet, so no sum is split or
// reordered. With one channel a lane is an output column (four columns side
// by side); with three a lane is a channel (one pixel's channels side by
// side, the fourth lane computed and dropped). The lanes are the compiler's
// generic vector types or, where the compiler's code for those was slow,
// AVX2 intrinsics; either way the arithmetic is the same IEEE double
// multiplication and addition, lane by lane, as scalar code. None of it is
// fused: the AVX2 code is compiled for "avx2" alone (fused multiply-add is a
// feature of its own, not enabled), and the whole project is built with
// -ffp-contract=off besides.
//
// What is saved is only work whose values do not depend on when it is done:
// - the clamped source index and the weight of every tap of every output
//   column and output scanline are computed once per call;
// - with one channel, a source scanline is expanded once per strip of output
//   columns into doubles laid out as the lanes read them (tap column, output
//   column), and kept while the output scanlines whose taps reach it are
//   computed; each thread keeps four such rows, under 32 KiB. With three
//   channels a pixel's bytes already lie as the lanes want them: the AVX2
//   variant converts each source pixel of a strip once into four slots of
//   the same kind, the baseline one reads the bytes at every tap;
// - threads take blocks of output scanlines from a shared counter, so a
//   thread slowed by other work on the machine holds up no one.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "resample.h"
#include "sampling.h"

namespace {

constexpr int taps = last_tap - first_tap + 1;

// --- Lanes ---------------------------------------------------------------------

// Four output columns side by side: one AVX2 register, two baseline ones.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef std::int32_t QuadWholes __attribute__((vector_size(4 * sizeof(std::int32_t))));
constexpr unsigned quad = 4;

// A sum's additions wait for one another, so several quads are computed at
// once to keep the adders busy: four quads of columns with one channel, four
// pixels with three.
constexpr unsigned quads_in_flight = 4;
constexpr unsigned pixels_in_flight = 4;
constexpr unsigned widest_column_group = quad * quads_in_flight;

// Sixteen bytes, of which one pixel's four are widened to lanes.
typedef std::uint8_t Bytes __attribute__((vector_size(16)));

inline __attribute__((always_inline)) void load(Quad& lanes, const double* at) {
  std::memcpy(&lanes, at, sizeof lanes);
}

std::size_t round_up(std::size_t count, std::size_t multiple) { return (count + multiple - 1) / multiple * multiple; }

// --- Tap tables ------------------------------------------------------------------

using TapWeight = double (*)(double fraction, int tap);

// Per output index along one axis, tap by tap: the clamped source index and
// the weight. Tap-major, so that the lanes of consecutive output columns load
// together. Indices past the output size, up to the padded size, repeat the
// last one and have weight 0: their lanes are computed and never stored, and
// the indices never decrease along the axis, so that a range of output
// indices reads a range of source indices.
struct AxisTaps {
  const std::uint32_t* index[taps];
  const double* weight[taps];
};

std::size_t axis_taps_bytes(std::size_t padded_size) {
  return taps * padded_size * (sizeof(double) + sizeof(std::uint32_t));
}

AxisTaps fill_axis_taps(void* memory, std::uint32_t source_size, std::uint32_t output_size, std::size_t padded_size,
                        TapWeight tap_weight) {
  auto* weights = static_cast<double*>(memory);
  auto* indices = reinterpret_cast<std::uint32_t*>(weights + taps * padded_size);
  std::fill_n(weights, taps * padded_size, 0.0);
  const double scale = axis_scale(source_size, output_size);
  for (std::uint32_t n = 0; n < output_size; ++n) {
    const SourcePosition position = source_position(n, scale);
    for (int t = 0; t < taps; ++t) {
      indices[t * padded_size + n] =
          static_cast<std::uint32_t>(clamp_index(position.base + first_tap + t, source_size));
      weights[t * padded_size + n] = tap_weight(position.fraction, first_tap + t);
    }
  }
  for (int t = 0; t < taps; ++t)
    std::fill(indices + t * padded_size + output_size, indices + (t + 1) * padded_size,
              indices[t * padded_size + output_size - 1]);
  AxisTaps axis;
  for (int t = 0; t < taps; ++t) {
    axis.index[t] = indices + t * padded_size;
    axis.weight[t] = weights + t * padded_size;
  }
  return axis;
}

// --- One call's work ------------------------------------------------------------------

struct Job;
using RowBlockFunction = void (*)(const Job& job, std::uint32_t first_row, std::uint32_t end_row, double* workspace);

struct Job {
  SampleBlock source;
  SampleBlock destination;
  AxisTaps columns;
  AxisTaps rows;
  std::size_t padded_width;  // a whole number of column groups
  std::uint32_t block_rows;  // output scanlines a thread takes at a time
  RowBlockFunction resample_rows;
  // With three channels, the source's last scanline with one spare byte
  // after it: a pixel's channels are loaded four bytes at a time, and the
  // library pads a scanline only to whole words, so the last pixel of the
  // last scanline may have no byte after it.
  const std::uint8_t* last_scanline;
  // With one channel, how the AVX2 variant expands each quad of output
  // columns (see expand_source_row_avx2).
  const struct QuadShuffle* shuffles;
  std::atomic<std::uint64_t> next_block{0};
};

// --- One channel: lanes across output columns --------------------------------------------

// Output columns expanded at a time. Every output sample reads sixteen
// expanded samples and sixteen column weights, far more than the processor
// can bring from its second-level cache: the four slots of taps x strip
// doubles and the strip's column weights must stay within the first level
// (32 KiB on common processors), so they are kept to about 28 KiB. A whole
// number of column groups.
constexpr std::size_t strip_width =
    28 * 1024 / sizeof(double) / (taps * (taps + 1)) / widest_column_group * widest_column_group;

// The kernel reads sixteen or more expanded arrays side by side. Were they a
// multiple of 4 KiB apart, they would all fall in the same sets of the cache
// and evict one another; one spare cache line after each array staggers them.
constexpr std::size_t array_stride = strip_width + 64 / sizeof(double);

constexpr std::size_t slot_doubles = taps * array_stride;

// Everything below down to the variants is inlined into each variant, so that
// each is compiled whole for its own instruction set.

// Source scanline `source_row` as the lanes of output columns first_column to
// expanded_end read it: expanded[l * array_stride + column offset] is the
// tap column l of that output column.
inline __attribute__((always_inline)) void expand_source_row(const std::uint8_t* source_row, const AxisTaps& columns,
                                                             std::size_t first_column, std::size_t expanded_end,
                                                             double* expanded) {
  for (int l = 0; l < taps; ++l) {
    const std::uint32_t* index = columns.index[l];
    for (std::size_t j = first_column; j < expanded_end; ++j)
      expanded[l * array_stride + (j - first_column)] = source_row[index[j]];
  }
}

// The AVX2 variant expands a quad of output columns with byte shuffles: the
// sixteen samples of its four taps lie within sixteen source bytes whenever
// the column scale is below 4, so one load, one shuffle per tap (which also
// widens each byte to a whole number) and one conversion per tap give the
// doubles of four columns, where the plain expansion loads, converts and
// stores them one at a time. QuadShuffle says where those sixteen bytes
// start and which of them each lane takes; a quad whose taps spread wider,
// or a source narrower than sixteen pixels, is expanded the plain way.
struct QuadShuffle {
  std::uint32_t window;              // first of the sixteen bytes, or no_window
  std::uint8_t lane_byte[taps][16];  // per tap, the pshufb selector of each lane
};
constexpr std::uint32_t no_window = ~std::uint32_t{0};

std::size_t quad_shuffles_bytes(std::size_t padded_width) { return padded_width / quad * sizeof(QuadShuffle); }

const QuadShuffle* fill_quad_shuffles(void* memory, const AxisTaps& columns, std::uint32_t source_width,
                                      std::size_t padded_width) {
  auto* shuffles = static_cast<QuadShuffle*>(memory);
  for (std::size_t j = 0; j < padded_width; j += quad) {
    QuadShuffle& shuffle = shuffles[j / quad];
    // The indices never decrease, so the quad reads first_tap_index[j] to
    // last_tap_index[j + 3]; the window is moved back from the end of the
    // scanline so as never to read past it.
    const std::uint32_t first = columns.index[0][j], last = columns.index[taps - 1][j + quad - 1];
    shuffle.window = no_window;
    if (source_width < 16) continue;
    const std::uint32_t window = std::min(first, source_width - 16);
    if (last - window >= 16) continue;
    shuffle.window = window;
    for (int l = 0; l < taps; ++l)
      for (unsigned g = 0; g < quad; ++g)
        for (unsigned b = 0; b < 4; ++b)
          shuffle.lane_byte[l][g * 4 + b] =
              b == 0 ? static_cast<std::uint8_t>(columns.index[l][j + g] - window) : std::uint8_t{0x80};
  }
  return shuffles;
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void expand_source_row_avx2(const std::uint8_t* source_row, const Job& job,
                                                            std::size_t first_column, std::size_t expanded_end,
                                                            double* expanded) {
  for (std::size_t j = first_column; j < expanded_end; j += quad) {
    const QuadShuffle& shuffle = job.shuffles[j / quad];
    double* out = expanded + (j - first_column);
    if (shuffle.window == no_window) {
      for (int l = 0; l < taps; ++l)
        for (unsigned g = 0; g < quad; ++g) out[l * array_stride + g] = source_row[job.columns.index[l][j + g]];
      continue;
    }
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(source_row + shuffle.window));
    for (int l = 0; l < taps; ++l) {
      const __m128i selector = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.lane_byte[l]));
      _mm256_storeu_pd(out + l * array_stride, _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, selector)));
    }
  }
}
#endif

// Output scanline `output_row`, columns first_column to end_column, from the
// expanded source rows of its four tap rows.
inline __attribute__((always_inline)) void resample_strip_of_row(const double* const tap_rows[taps],
                                                                 const double row_weight[taps], const AxisTaps& columns,
                                                                 std::size_t first_column, std::size_t end_column,
                                                                 std::uint8_t* output_row) {
  for (std::size_t j = first_column; j < end_column; j += quads_in_flight * quad) {
    const std::size_t offset = j - first_column;
    Quad sum[quads_in_flight] = {};
#pragma GCC unroll 4
    for (int k = 0; k < taps; ++k) {
      const double* expanded = tap_rows[k] + offset;
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < quads_in_flight; ++g) {
          Quad column_weight, sample;
          load(column_weight, columns.weight[l] + j + g * quad);
          const Quad tap_weight = column_weight * row_weight[k];
          load(sample, expanded + l * array_stride + g * quad);
          sum[g] = sample * tap_weight + sum[g];
        }
      }
    }
    // The conversion truncates toward zero lane by lane, as sample_from_sum
    // does; the sums lie strictly between -1 and 256.
    for (unsigned g = 0; g < quads_in_flight; ++g) {
      const std::size_t first = j + g * quad;
      if (first >= end_column) break;
      const std::size_t stored = std::min<std::size_t>(quad, end_column - first);
      const QuadWholes whole = __builtin_convertvector(sum[g], QuadWholes);
      for (std::size_t lane = 0; lane < stored; ++lane)
        output_row[first + lane] = static_cast<std::uint8_t>(whole[lane] & 0xFF);
    }
  }
}

// Four slots hold prepared source rows (expanded or converted) for the
// output scanlines of a strip. Finds the slot of each tap row of output
// scanline i, preparing a missing row with fill(source row, slot) in a slot
// that this scanline does not need, which always exists since it needs at
// most four rows.
struct RowSlots {
  std::int64_t source_row[taps] = {-1, -1, -1, -1};
};

// A strip walks down the source through a few hundred bytes of each
// scanline, a stride that the processor's own prefetching does not follow,
// and the source is too large for its caches: each newly prepared row would
// wait for memory. So whenever a row is prepared, the same bytes of the row
// a window's height further down are asked for.
inline void prefetch_later_row(const Job& job, std::uint32_t source_row, std::size_t first_byte, std::size_t end_byte) {
  const std::uint32_t later = std::min(source_row + taps, job.source.height - 1);
  const std::uint8_t* scanline = job.source.bits + std::size_t{later} * job.source.pitch;
  for (std::size_t byte = first_byte; byte < end_byte; byte += 64) __builtin_prefetch(scanline + byte);
  __builtin_prefetch(scanline + end_byte - 1);
}

template <typename Fill>
inline __attribute__((always_inline)) void find_tap_rows(const Job& job, std::uint32_t i, RowSlots& slots,
                                                         int slot_of[taps], Fill fill) {
  std::uint32_t needed[taps];
  for (int k = 0; k < taps; ++k) needed[k] = job.rows.index[k][i];
  for (int k = 0; k < taps; ++k) {
    int slot = 0;
    while (slot < taps && slots.source_row[slot] != needed[k]) ++slot;
    if (slot == taps) {
      slot = 0;
      while (std::find(needed, needed + taps, slots.source_row[slot]) != needed + taps) ++slot;
      fill(needed[k], slot);
      slots.source_row[slot] = needed[k];
    }
    slot_of[k] = slot;
  }
}

// Output scanlines first_row to end_row, strip by strip.
template <InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block_by_columns(const Job& job, std::uint32_t first_row,
                                                                         std::uint32_t end_row, double* workspace) {
  for (std::size_t first_column = 0; first_column < job.destination.width; first_column += strip_width) {
    const std::size_t end_column = std::min<std::size_t>(first_column + strip_width, job.destination.width);
    const std::size_t expanded_end = std::min(first_column + strip_width, job.padded_width);
    const std::size_t first_byte = job.columns.index[0][first_column];
    const std::size_t end_byte = std::size_t{job.columns.index[taps - 1][expanded_end - 1]} + 1;
    RowSlots slots;
    for (std::uint32_t i = first_row; i < end_row; ++i) {
      int slot_of[taps];
      find_tap_rows(job, i, slots, slot_of, [&](std::uint32_t source_row, int slot) {
        prefetch_later_row(job, source_row, first_byte, end_byte);
        const std::uint8_t* scanline = job.source.bits + std::size_t{source_row} * job.source.pitch;
#if defined(__x86_64__)
        if (set == InstructionSet::avx2) {
          expand_source_row_avx2(scanline, job, first_column, expanded_end, workspace + slot * slot_doubles);
          return;
        }
#endif
        expand_source_row(scanline, job.columns, first_column, expanded_end, workspace + slot * slot_doubles);
      });
      const double* tap_rows[taps];
      double row_weight[taps];
      for (int k = 0; k < taps; ++k) {
        tap_rows[k] = workspace + slot_of[k] * slot_doubles;
        row_weight[k] = job.rows.weight[k][i];
      }
      resample_strip_of_row(tap_rows, row_weight, job.columns, first_column, end_column,
                            job.destination.bits + i * job.destination.pitch);
    }
  }
}

// --- Three channels: lanes across the channels of a pixel ----------------------------------
//
// A pixel's three bytes, and the next one, convert to the four lanes in one
// step, and the tap weight is one double for all of them: nothing needs
// expanding, and each sample is read straight from the source. The four
// source scanlines of an output scanline (12 KiB each at 4000 pixels) stay
// in the second-level cache while it is computed, and are read in order.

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

inline __attribute__((always_inline)) void resample_row_by_pixels(const std::uint8_t* const tap_rows[taps],
                                                                  const double row_weight[taps],
                                                                  const AxisTaps& columns, std::size_t end_column,
                                                                  std::uint8_t* output_row) {
  for (std::size_t j = 0; j < end_column; j += pixels_in_flight) {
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
// half this speed. The arithmetic units are what limits this kernel, so the
// column weight is spread over a pixel's lanes by a broadcast load, which
// takes none of them (a permutation of four weights multiplied at once
// takes one per tap, and measured slower), then multiplied by the row
// weight in every lane: the same product as the scalar one. A pixel's bytes
// are zero-extended and converted straight from memory.
// Truncated toward zero, as sample_from_sum does. The sums are converted
// all together first: indexing them by a count known only at run time would
// make the compiler keep them in memory throughout the taps.
__attribute__((target("avx2"), always_inline)) inline void store_pixels_avx2(const __m256d sum[pixels_in_flight],
                                                                             std::size_t stored, std::uint8_t* output) {
  alignas(16) std::int32_t whole[pixels_in_flight][quad];
#pragma GCC unroll 4
  for (unsigned g = 0; g < pixels_in_flight; ++g)
    _mm_store_si128(reinterpret_cast<__m128i*>(whole[g]), _mm256_cvttpd_epi32(sum[g]));
  for (std::size_t g = 0; g < stored; ++g)
    for (unsigned m = 0; m < 3; ++m) output[g * 3 + m] = static_cast<std::uint8_t>(whole[g][m] & 0xFF);
}

__attribute__((target("avx2"))) void resample_row_by_pixels_avx2(const std::uint8_t* const tap_rows[taps],
                                                                 const double row_weight[taps], const AxisTaps& columns,
                                                                 std::size_t end_column, std::uint8_t* output_row) {
  const std::uint32_t* const index[taps] = {columns.index[0], columns.index[1], columns.index[2], columns.index[3]};
  const double* const weight[taps] = {columns.weight[0], columns.weight[1], columns.weight[2], columns.weight[3]};
  for (std::size_t j = 0; j < end_column; j += pixels_in_flight) {
    __m256d sum[pixels_in_flight];
    for (unsigned g = 0; g < pixels_in_flight; ++g) sum[g] = _mm256_setzero_pd();
#pragma GCC unroll 1
    for (int k = 0; k < taps; ++k) {
      const std::uint8_t* row = tap_rows[k];
      const __m256d weight_of_row = _mm256_set1_pd(row_weight[k]);
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < pixels_in_flight; ++g) {
          const __m256d tap_weight = _mm256_mul_pd(_mm256_broadcast_sd(weight[l] + j + g), weight_of_row);
          std::int32_t bytes;
          std::memcpy(&bytes, row + std::size_t{index[l][j + g]} * 3, sizeof bytes);
          const __m256d sample = _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes)));
          sum[g] = _mm256_add_pd(_mm256_mul_pd(sample, tap_weight), sum[g]);
        }
      }
    }
    store_pixels_avx2(sum, std::min<std::size_t>(pixels_in_flight, end_column - j), output_row + j * 3);
  }
}

// Source pixels a slot holds converted, and the doubles of one slot
// (staggered by a cache line, as the expanded arrays are).
constexpr std::size_t converted_span = 128;
constexpr std::size_t converted_slot_doubles = converted_span * quad + 64 / sizeof(double);

// Converting a pixel takes two of the processor's few shuffle and
// conversion slots, and the sixteen taps of each output pixel would convert
// sixteen: when the taps of neighbouring output pixels overlap (column scale
// up to 3), converting each source pixel of the strip once, into a slot
// kept while the output scanlines that reach its row are computed, and
// reading the doubles from there is far cheaper. Larger reductions skip
// more source pixels than the taps read and convert per tap instead.
constexpr double widest_scale_for_converted_rows = 3;

// Source pixels first to end of a scanline, each as four lanes.
__attribute__((target("avx2"))) void convert_source_pixels_avx2(const std::uint8_t* scanline, std::size_t first,
                                                                std::size_t end, double* converted) {
  for (std::size_t q = first; q < end; ++q) {
    std::int32_t bytes;
    std::memcpy(&bytes, scanline + q * 3, sizeof bytes);
    _mm256_storeu_pd(converted + (q - first) * quad, _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(bytes))));
  }
}

// Output columns first_column to end_column of one output scanline, from
// the converted source pixels (first_source onward) of its four tap rows.
__attribute__((target("avx2"))) void resample_strip_by_converted_pixels_avx2(
    const double* const tap_rows[taps], const double row_weight[taps], const AxisTaps& columns,
    std::uint32_t first_source, std::size_t first_column, std::size_t end_column, std::uint8_t* output_row) {
  const std::uint32_t* const index[taps] = {columns.index[0], columns.index[1], columns.index[2], columns.index[3]};
  const double* const weight[taps] = {columns.weight[0], columns.weight[1], columns.weight[2], columns.weight[3]};
  for (std::size_t j = first_column; j < end_column; j += pixels_in_flight) {
    __m256d sum[pixels_in_flight];
    for (unsigned g = 0; g < pixels_in_flight; ++g) sum[g] = _mm256_setzero_pd();
#pragma GCC unroll 1
    for (int k = 0; k < taps; ++k) {
      const double* row = tap_rows[k];
      const __m256d weight_of_row = _mm256_set1_pd(row_weight[k]);
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < pixels_in_flight; ++g) {
          const __m256d tap_weight = _mm256_mul_pd(_mm256_broadcast_sd(weight[l] + j + g), weight_of_row);
          const __m256d sample = _mm256_loadu_pd(row + std::size_t{index[l][j + g] - first_source} * quad);
          sum[g] = _mm256_add_pd(_mm256_mul_pd(sample, tap_weight), sum[g]);
        }
      }
    }
    store_pixels_avx2(sum, std::min<std::size_t>(pixels_in_flight, end_column - j), output_row + j * 3);
  }
}

inline const std::uint8_t* source_scanline(const Job& job, std::uint32_t r) {
  return r == job.source.height - 1 ? job.last_scanline : job.source.bits + std::size_t{r} * job.source.pitch;
}

// Output scanlines first_row to end_row, strip by strip; a strip is as many
// whole groups of output columns as a slot's source pixels serve.
__attribute__((target("avx2"))) void resample_row_block_by_converted_pixels_avx2(const Job& job,
                                                                                 std::uint32_t first_row,
                                                                                 std::uint32_t end_row,
                                                                                 double* workspace) {
  const std::uint32_t* first_tap_index = job.columns.index[0];
  const std::uint32_t* last_tap_index = job.columns.index[taps - 1];
  const std::size_t width = job.destination.width;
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
      find_tap_rows(job, i, slots, slot_of, [&](std::uint32_t source_row, int slot) {
        prefetch_later_row(job, source_row, std::size_t{first_source} * 3, std::size_t{end_source} * 3);
        convert_source_pixels_avx2(source_scanline(job, source_row), first_source, end_source,
                                   workspace + slot * converted_slot_doubles);
      });
      const double* tap_rows[taps];
      double row_weight[taps];
      for (int k = 0; k < taps; ++k) {
        tap_rows[k] = workspace + slot_of[k] * converted_slot_doubles;
        row_weight[k] = job.rows.weight[k][i];
      }
      resample_strip_by_converted_pixels_avx2(tap_rows, row_weight, job.columns, first_source, first_column, end_column,
                                              job.destination.bits + i * job.destination.pitch);
    }
  }
}
#endif

template <InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block_by_pixels(const Job& job, std::uint32_t first_row,
                                                                        std::uint32_t end_row, double*) {
  for (std::uint32_t i = first_row; i < end_row; ++i) {
    const std::uint8_t* tap_rows[taps];
    double row_weight[taps];
    for (int k = 0; k < taps; ++k) {
      tap_rows[k] = source_scanline(job, job.rows.index[k][i]);
      row_weight[k] = job.rows.weight[k][i];
    }
    std::uint8_t* output_row = job.destination.bits + i * job.destination.pitch;
#if defined(__x86_64__)
    if (set == InstructionSet::avx2) {
      resample_row_by_pixels_avx2(tap_rows, row_weight, job.columns, job.destination.width, output_row);
      continue;
    }
#endif
    resample_row_by_pixels(tap_rows, row_weight, job.columns, job.destination.width, output_row);
  }
}

// --- The variants, one per instruction set -----------------------------------------------

template <unsigned channels, InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block(const Job& job, std::uint32_t first_row,
                                                              std::uint32_t end_row, double* workspace) {
  if (channels == 1)
    resample_row_block_by_columns<set>(job, first_row, end_row, workspace);
  else
    resample_row_block_by_pixels<set>(job, first_row, end_row, workspace);
}

template <unsigned channels>
void resample_row_block_baseline(const Job& job, std::uint32_t first_row, std::uint32_t end_row, double* workspace) {
  resample_row_block<channels, InstructionSet::baseline>(job, first_row, end_row, workspace);
}

#if defined(__x86_64__)
template <unsigned channels>
__attribute__((target("avx2"))) void resample_row_block_avx2(const Job& job, std::uint32_t first_row,
                                                             std::uint32_t end_row, double* workspace) {
  resample_row_block<channels, InstructionSet::avx2>(job, first_row, end_row, workspace);
}
#endif

RowBlockFunction row_block_function(InstructionSet set, unsigned channels, double column_scale) {
#if defined(__x86_64__)
  if (set == InstructionSet::avx2) {
    if (channels == 1) return resample_row_block_avx2<1>;
    return column_scale <= widest_scale_for_converted_rows ? resample_row_block_by_converted_pixels_avx2
                                                           : resample_row_block_avx2<3>;
  }
#endif
  (void)set;
  (void)column_scale;
  return channels == 1 ? resample_row_block_baseline<1> : resample_row_block_baseline<3>;
}

// --- Threads -----------------------------------------------------------------------------

// Output scanlines in a block. A block shares its prepared source rows among
// its scanlines, so the taps shared by two blocks are prepared twice: a
// block should span many source rows. But a block is computed strip by
// strip, each strip walking down all of its source rows, and those rows
// must still be in the second-level cache when the next strip comes back to
// them: were a block the whole picture, every strip would fetch its few
// hundred bytes of every scanline from memory, a page apart. About a
// hundred source rows serve both. With several threads, a few blocks per
// thread even out threads that run slower than others.
std::uint32_t rows_per_block(std::uint32_t source_height, std::uint32_t output_height, unsigned threads) {
  const std::uint64_t source_rows_per_block = 96;
  const std::uint64_t by_cache =
      std::max<std::uint64_t>(8, (source_rows_per_block * output_height + source_height - 1) / source_height);
  const std::uint64_t by_threads = output_height / (std::uint64_t{threads} * 4) + 1;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({by_cache, by_threads, output_height}));
}

void run_blocks(Job& job, double* workspace) {
  for (;;) {
    const std::uint64_t first_row = job.next_block.fetch_add(1, std::memory_order_relaxed) * job.block_rows;
    if (first_row >= job.destination.height) return;
    const auto end_row =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(first_row + job.block_rows, job.destination.height));
    job.resample_rows(job, static_cast<std::uint32_t>(first_row), end_row, workspace);
  }
}

struct Worker {
  Job* job;
  double* workspace;
  pthread_t thread;
  bool started;
};

void* run_worker(void* worker) {
  run_blocks(*static_cast<Worker*>(worker)->job, static_cast<Worker*>(worker)->workspace);
  return nullptr;
}

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<void, FreeMemory>;

}  // namespace

bool instruction_set_available(InstructionSet set) {
  switch (set) {
    case InstructionSet::baseline: return true;
    case InstructionSet::avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

InstructionSet best_instruction_set() {
  return instruction_set_available(InstructionSet::avx2) ? InstructionSet::avx2 : InstructionSet::baseline;
}

unsigned usable_processors() {
  // The mask must be as large as the kernel's; grow it until it fits.
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (!mask) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const bool read = sched_getaffinity(0, size, mask) == 0;
    const int count = read ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (errno != EINVAL) return 1;
  }
  return 1;
}

unsigned resampling_threads(std::uint32_t width, std::uint32_t height, unsigned channels) {
  // About a third of a millisecond of one thread's work: below that, starting
  // a thread costs more than it saves.
  const std::uint64_t samples_worth_a_thread = 1 << 17;
  const std::uint64_t samples = std::uint64_t{width} * height * channels;
  const std::uint64_t by_work = std::max<std::uint64_t>(1, samples / samples_worth_a_thread);
  return static_cast<unsigned>(std::min<std::uint64_t>({usable_processors(), by_work, height}));
}

void resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                   InstructionSet set) {
  threads = std::max(1u, std::min(threads, destination.height));
  const std::size_t padded_width = round_up(destination.width, widest_column_group);
  const std::size_t workspace_bytes = taps * (channels == 1 ? slot_doubles : converted_slot_doubles) * sizeof(double);
  const std::size_t scanline_bytes = std::size_t{source.width} * channels;

  const Memory column_memory(std::malloc(axis_taps_bytes(padded_width)));
  const Memory row_memory(std::malloc(axis_taps_bytes(destination.height)));
  const Memory last_scanline(std::malloc(scanline_bytes + 1));
  const Memory shuffle_memory(std::malloc(channels == 1 ? quad_shuffles_bytes(padded_width) : 1));
  std::unique_ptr<Memory[]> workspaces(new Memory[threads]);
  unsigned workspaces_had = 0;
  while (workspaces_had < threads && (workspaces[workspaces_had] = Memory(std::malloc(workspace_bytes))))
    ++workspaces_had;
  if (!column_memory || !row_memory || !last_scanline || !shuffle_memory || workspaces_had == 0) {
    resample_scalar(source, destination, channels);
    return;
  }
  threads = workspaces_had;

  Job job;
  job.source = source;
  job.destination = destination;
  job.columns = fill_axis_taps(column_memory.get(), source.width, destination.width, padded_width, column_tap_weight);
  job.rows = fill_axis_taps(row_memory.get(), source.height, destination.height, destination.height, row_tap_weight);
  job.padded_width = padded_width;
  auto* last_copy = static_cast<std::uint8_t*>(last_scanline.get());
  std::memcpy(last_copy, source.bits + std::size_t{source.height - 1} * source.pitch, scanline_bytes);
  last_copy[scanline_bytes] = 0;
  job.last_scanline = last_copy;
  job.shuffles =
      channels == 1 ? fill_quad_shuffles(shuffle_memory.get(), job.columns, source.width, padded_width) : nullptr;
  job.block_rows = rows_per_block(source.height, destination.height, threads);
  job.resample_rows = row_block_function(set, channels, axis_scale(source.width, destination.width));

  // The calling thread is worker 0. A thread that cannot be started leaves
  // its blocks to the others.
  std::unique_ptr<Worker[]> workers(new Worker[threads]);
  for (unsigned t = 0; t < threads; ++t) {
    workers[t] = Worker{&job, static_cast<double*>(workspaces[t].get()), pthread_t{}, false};
    if (t > 0) workers[t].started = pthread_create(&workers[t].thread, nullptr, run_worker, &workers[t]) == 0;
  }
  run_worker(&workers[0]);
  for (unsigned t = 1; t < threads; ++t)
    if (workers[t].started) pthread_join(workers[t].thread, nullptr);
}
