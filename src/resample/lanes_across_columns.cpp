// Lanes across output columns: a lane is an output column of one channel, a
// quad four neighbouring output columns, and the tap weight of a quad serves
// each of its channels. A source scanline is prepared once per strip of
// output columns into doubles laid out as the lanes read them (channel, tap
// column, output column), in one of four slots kept while the output
// scanlines whose taps reach it are computed; each worker keeps four such
// rows, under 32 KiB. With three channels, a tap whose source columns are an
// earlier tap's a few columns on is read from that tap's doubles instead of
// being prepared again. When the column weights repeat from quad to quad (a
// column scale of 2, 1/2, 1, 3/4, ...) the tap weights are computed once
// per output scanline.
//
// Everything down to the variants is inlined into each variant, so that each
// is compiled whole for its own instruction set.
#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "source_rows.h"
#include "variants.h"

namespace tezmor::resample {

namespace {

// Quads computed at a time: enough independent sums to keep the adders busy
// (with three channels the compiler keeps some of the twelve in memory,
// which measured no slower than fewer sums: `build/bench/resample_benchmark
// --benchmark_filter='BM_resample/channels:3/percent:(50|137)/threads:1'`).
constexpr unsigned quads_in_flight = 4;
static_assert(widest_column_group % (quads_in_flight * quad) == 0,
              "a padded width is a whole number of groups of columns");

// Source scanline `scanline` prepared for a strip, sample by sample.
template <unsigned channels>
inline __attribute__((always_inline)) void prepare_source_row(const std::uint8_t* scanline, const AxisTaps& columns,
                                                              const ColumnStripPlan& strip, double* prepared) {
  for (unsigned c = 0; c < channels; ++c)
    for (int l = 0; l < taps; ++l) {
      if (!strip.prepared[l]) continue;
      const std::uint32_t* index = columns.index[l];
      double* out = prepared + (c * taps + l) * array_stride<channels>;
      for (std::size_t j = strip.first_column; j < strip.prepared_end; ++j)
        out[j - strip.first_column] = scanline[std::size_t{index[j]} * channels + c];
    }
}

#if defined(__x86_64__)
// The same with byte shuffles, for the `count` taps listed in `tap`: one
// load of a quad's window serves all of them. The count is a constant so
// that the loop over the taps is unrolled.
template <unsigned channels, int count>
__attribute__((target("avx2"), always_inline)) inline void prepare_plane_taps_avx2(
    const std::uint8_t* plane, std::uint32_t first, const QuadShuffle* shuffles, const std::uint32_t* const index[taps],
    std::size_t first_column, std::size_t prepared_end, const int tap[count], double* prepared) {
  for (std::size_t j = first_column; j < prepared_end; j += quad) {
    const QuadShuffle& shuffle = shuffles[j / quad];
    double* out = prepared + (j - first_column);
    if (shuffle.window == no_window) {
      for (int t = 0; t < count; ++t)
        for (unsigned g = 0; g < quad; ++g)
          out[tap[t] * array_stride<channels> + g] = plane[index[tap[t]][j + g] - first];
      continue;
    }
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + (shuffle.window - first)));
    for (int t = 0; t < count; ++t) {
      const __m128i selector = _mm_loadu_si128(reinterpret_cast<const __m128i*>(shuffle.lane_byte[tap[t]]));
      _mm256_storeu_pd(out + tap[t] * array_stride<channels>, _mm256_cvtepi32_pd(_mm_shuffle_epi8(bytes, selector)));
    }
  }
}

// One channel's samples laid side by side: `plane` holds source columns
// first_source onward.
template <unsigned channels>
__attribute__((target("avx2"), always_inline)) inline void prepare_plane_avx2(const std::uint8_t* plane,
                                                                              const ColumnTables& columns,
                                                                              const ColumnStripPlan& strip,
                                                                              double* prepared) {
  // Local copies: the compiler cannot tell that the stores leave the tables
  // and the strip alone, and would load them again for every quad.
  const std::uint32_t first = strip.first_source;
  const QuadShuffle* const shuffles = columns.shuffles;
  const std::size_t first_column = strip.first_column, prepared_end = strip.prepared_end;
  const std::uint32_t* const index[taps] = {columns.axis.index[0], columns.axis.index[1], columns.axis.index[2],
                                            columns.axis.index[3]};
  if constexpr (!taps_shared<channels>) {
    constexpr int every_tap[taps] = {0, 1, 2, 3};
    prepare_plane_taps_avx2<channels, taps>(plane, first, shuffles, index, first_column, prepared_end, every_tap,
                                            prepared);
  } else {
    int tap[taps];
    int count = 0;
    for (int l = 0; l < taps; ++l)
      if (strip.prepared[l]) tap[count++] = l;
    switch (count) {
      case 1:
        prepare_plane_taps_avx2<channels, 1>(plane, first, shuffles, index, first_column, prepared_end, tap, prepared);
        break;
      case 2:
        prepare_plane_taps_avx2<channels, 2>(plane, first, shuffles, index, first_column, prepared_end, tap, prepared);
        break;
      case 3:
        prepare_plane_taps_avx2<channels, 3>(plane, first, shuffles, index, first_column, prepared_end, tap, prepared);
        break;
      default:
        prepare_plane_taps_avx2<channels, 4>(plane, first, shuffles, index, first_column, prepared_end, tap, prepared);
    }
  }
}

// Which of 48 bytes (sixteen pixels of three channels) go to each channel:
// per channel, the selector of each of the three 16-byte parts.
struct ChannelSelectors {
  std::uint8_t from[3][3][16];
};

constexpr ChannelSelectors channel_selectors() {
  ChannelSelectors selectors{};
  for (unsigned c = 0; c < 3; ++c)
    for (unsigned part = 0; part < 3; ++part)
      for (unsigned pixel = 0; pixel < 16; ++pixel) {
        const unsigned byte = pixel * 3 + c;
        selectors.from[c][part][pixel] = byte / 16 == part ? static_cast<std::uint8_t>(byte % 16) : 0x80;
      }
  return selectors;
}

constexpr ChannelSelectors separating = channel_selectors();

// `count` pixels of three interleaved channels into three planes, sixteen
// at a time; the last sixteen end at the last pixel, and overlap the ones
// before with the same bytes.
__attribute__((target("avx2"))) void separate_channels_avx2(const std::uint8_t* pixels, std::size_t count,
                                                            std::uint8_t* planes, std::size_t plane_bytes) {
  if (count < 16) {
    for (std::size_t q = 0; q < count; ++q)
      for (unsigned c = 0; c < 3; ++c) planes[c * plane_bytes + q] = pixels[q * 3 + c];
    return;
  }
  for (std::size_t q = 0;; q += 16) {
    if (q + 16 > count) q = count - 16;
    __m128i part[3];
    for (unsigned p = 0; p < 3; ++p)
      part[p] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pixels + q * 3 + p * 16));
    for (unsigned c = 0; c < 3; ++c) {
      __m128i plane = _mm_setzero_si128();
      for (unsigned p = 0; p < 3; ++p)
        plane = _mm_or_si128(
            plane, _mm_shuffle_epi8(part[p], _mm_loadu_si128(reinterpret_cast<const __m128i*>(separating.from[c][p]))));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes + c * plane_bytes + q), plane);
    }
    if (q + 16 == count) return;
  }
}

// With several channels, the strip's source columns are first laid out
// channel by channel in `planes`, each plane_bytes long.
template <unsigned channels>
__attribute__((target("avx2"))) void prepare_source_row_avx2(const std::uint8_t* scanline, const ColumnTables& columns,
                                                             const ColumnStripPlan& strip, double* prepared,
                                                             std::uint8_t* planes, std::size_t plane_bytes) {
  if (channels == 1) {
    prepare_plane_avx2<channels>(scanline + strip.first_source, columns, strip, prepared);
    return;
  }
  separate_channels_avx2(scanline + std::size_t{strip.first_source} * channels, strip.end_source - strip.first_source,
                         planes, plane_bytes);
  for (unsigned c = 0; c < channels; ++c)
    prepare_plane_avx2<channels>(planes + c * plane_bytes, columns, strip,
                                 prepared + c * taps * array_stride<channels>);
}
#endif

// The conversion truncates toward zero lane by lane, as sample_from_sum
// does; the sums lie strictly between -1 and 256.
template <unsigned channels>
inline __attribute__((always_inline)) void store_quads(const Quad sum[channels][quads_in_flight], std::size_t j,
                                                       std::size_t end_column, std::uint8_t* output_row) {
  for (unsigned g = 0; g < quads_in_flight; ++g) {
    const std::size_t first = j + g * quad;
    if (first >= end_column) break;
    const std::size_t stored = std::min<std::size_t>(quad, end_column - first);
    QuadWholes whole[channels];
    for (unsigned c = 0; c < channels; ++c) whole[c] = __builtin_convertvector(sum[c][g], QuadWholes);
    for (std::size_t lane = 0; lane < stored; ++lane)
      for (unsigned c = 0; c < channels; ++c)
        output_row[(first + lane) * channels + c] = static_cast<std::uint8_t>(whole[c][lane] & 0xFF);
  }
}

// What the sums of one strip of one output scanline read.
template <unsigned channels>
struct StripRow {
  const double* tap_rows[taps];  // the prepared source rows of the four tap rows
  double row_weight[taps];
  std::size_t tap_offset[taps];  // where tap column l is read in a prepared row
  const double* column_weight[taps];
  std::size_t first_column;
  std::size_t end_column;
};

// The sums of the column groups from `from` up to `to`. With `repeating`,
// every quad has the scanline's tap weights, given; otherwise each quad's
// are its column weights times the row weight: the same products. A
// template argument, so that each form compiles to a loop of its own as
// lean as if written out alone (a weight callback is slower with three
// channels: `build/bench/resample_benchmark
// --benchmark_filter='BM_resample/channels:3/percent:(50|200)/'`).
template <unsigned channels, bool repeating>
inline __attribute__((always_inline)) void resample_quads(const StripRow<channels>& row,
                                                          const Quad repeated_tap_weight[taps][taps], std::size_t from,
                                                          std::size_t to, std::uint8_t* output_row) {
  constexpr unsigned in_flight = quads_in_flight;
  constexpr std::size_t channel_stride = taps * array_stride<channels>;
  // Local copies: the compiler cannot tell that the output's stores leave
  // the row alone, and would load it again for every group of columns.
  const std::size_t first_column = row.first_column, end_column = row.end_column;
  const double* const tap_rows[taps] = {row.tap_rows[0], row.tap_rows[1], row.tap_rows[2], row.tap_rows[3]};
  const std::size_t tap_offset[taps] = {row.tap_offset[0], row.tap_offset[1], row.tap_offset[2], row.tap_offset[3]};
  for (std::size_t j = from; j < to; j += in_flight * quad) {
    const std::size_t offset = j - first_column;
    Quad sum[channels][in_flight] = {};
#pragma GCC unroll 4
    for (int k = 0; k < taps; ++k) {
      const double* prepared = tap_rows[k] + offset;
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < in_flight; ++g) {
          Quad tap_weight;
          if constexpr (repeating) {
            tap_weight = repeated_tap_weight[k][l];
          } else {
            Quad column_weight;
            load(column_weight, row.column_weight[l] + j + g * quad);
            tap_weight = column_weight * row.row_weight[k];
          }
#pragma GCC unroll 3
          for (unsigned c = 0; c < channels; ++c) {
            Quad sample;
            load(sample, prepared + c * channel_stride + tap_offset[l] + g * quad);
            sum[c][g] = sample * tap_weight + sum[c][g];
          }
        }
      }
    }
    store_quads<channels>(sum, j, end_column, output_row);
  }
}

// Output scanline `output_row`, the columns of one strip: the columns before
// repeating_from with their own weights, the rest with the scanline's.
template <unsigned channels>
inline __attribute__((always_inline)) void resample_strip_of_row(const StripRow<channels>& row,
                                                                 const ColumnTables& columns,
                                                                 std::uint8_t* output_row) {
  const std::size_t general_end = std::min(row.end_column, std::max(row.first_column, columns.repeating_from));
  resample_quads<channels, false>(row, nullptr, row.first_column, general_end, output_row);
  if (general_end >= row.end_column) return;
  Quad tap_weight[taps][taps];
  for (int k = 0; k < taps; ++k)
    for (int l = 0; l < taps; ++l) tap_weight[k][l] = columns.repeated_column_weight[l] * row.row_weight[k];
  resample_quads<channels, true>(row, tap_weight, general_end, row.end_column, output_row);
}

// Output scanlines first_row to end_row, strip by strip. The scratch holds
// the four slots, then the planes of a strip's source columns.
template <unsigned channels, InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block_by_columns(const ResamplePlan& plan,
                                                                         const ColumnTables& columns,
                                                                         const RowTaps& rows, std::uint32_t first_row,
                                                                         std::uint32_t end_row,
                                                                         const OutputRows& output, double* scratch) {
  auto* planes = reinterpret_cast<std::uint8_t*>(scratch + taps * slot_doubles<channels>);
  (void)planes;
  for (std::size_t s = 0; s < columns.strip_count; ++s) {
    const ColumnStripPlan& strip = columns.strips[s];
    StripRow<channels> row;
    for (int l = 0; l < taps; ++l) {
      row.tap_offset[l] = taps_shared<channels> ? strip.tap_offset[l] : l * array_stride<channels>;
      row.column_weight[l] = columns.axis.weight[l];
    }
    row.first_column = strip.first_column;
    row.end_column = strip.end_column;
    RowSlots slots;
    for (std::uint32_t i = first_row; i < end_row; ++i) {
      int slot_of[taps];
      find_tap_rows(rows, i, slots, slot_of, [&](std::uint32_t source_row, int slot) {
        prefetch_later_row(plan, source_row, std::size_t{strip.first_source} * channels,
                           std::size_t{strip.end_source} * channels);
        const std::uint8_t* scanline = plan.source.scanline(source_row);
        double* prepared = scratch + slot * slot_doubles<channels>;
#if defined(__x86_64__)
        if (set == InstructionSet::avx2) {
          prepare_source_row_avx2<channels>(scanline, columns, strip, prepared, planes, plan.plane_bytes);
          return;
        }
#endif
        prepare_source_row<channels>(scanline, columns.axis, strip, prepared);
      });
      for (int k = 0; k < taps; ++k) {
        row.tap_rows[k] = scratch + slot_of[k] * slot_doubles<channels>;
        row.row_weight[k] = rows.weight(k, i);
      }
      prefetch_later_output_row(output, i, end_row, strip.first_column * channels, strip.end_column * channels);
      resample_strip_of_row<channels>(row, columns, output.row(i));
    }
  }
}

template <unsigned channels>
void resample_row_block_by_columns_baseline(const ResamplePlan& plan, const ColumnTables& columns, const RowTaps& rows,
                                            std::uint32_t first_row, std::uint32_t end_row, const OutputRows& output,
                                            double* scratch) {
  resample_row_block_by_columns<channels, InstructionSet::baseline>(plan, columns, rows, first_row, end_row, output,
                                                                    scratch);
}

#if defined(__x86_64__)
template <unsigned channels>
__attribute__((target("avx2"))) void resample_row_block_by_columns_avx2(const ResamplePlan& plan,
                                                                        const ColumnTables& columns,
                                                                        const RowTaps& rows, std::uint32_t first_row,
                                                                        std::uint32_t end_row, const OutputRows& output,
                                                                        double* scratch) {
  resample_row_block_by_columns<channels, InstructionSet::avx2>(plan, columns, rows, first_row, end_row, output,
                                                                scratch);
}
#endif

}  // namespace

RowBlockFunction across_columns_row_block(InstructionSet set, unsigned channels) {
#if defined(__x86_64__)
  if (set == InstructionSet::avx2)
    return channels == 1 ? resample_row_block_by_columns_avx2<1> : resample_row_block_by_columns_avx2<3>;
#endif
  (void)set;
  return channels == 1 ? resample_row_block_by_columns_baseline<1> : resample_row_block_by_columns_baseline<3>;
}

std::size_t across_columns_workspace_bytes(unsigned channels, std::size_t plane_bytes) {
  const std::size_t slots_bytes = taps * (channels == 1 ? slot_doubles<1> : slot_doubles<3>)*sizeof(double);
  return slots_bytes + (channels > 1 ? channels * plane_bytes : 0);
}

}  // namespace tezmor::resample
