// The fast path of the resampler: resample_scalar's sums, spread over vector
// lanes and threads without changing one of them.
//
// Each vector lane computes one sum and does for it exactly what
// resample_scalar does: the tap weight is the column weight times the row
// weight, and the sixteen products of a sample are added one at a time to a
// sum that starts at 0, tap rows outer and tap columns inner, every product
// and every sum rounded on its own. Lanes never meet, so no sum is split or
// reordered. A lane is an output column of one channel (four columns side
// by side), the tap weight of four columns serving each of their channels;
// with three channels, where that does not pay (a column scale over 4, or
// column weights that do not repeat, in the AVX2 variant), a lane is a
// channel (one pixel's channels side by side, the fourth lane computed and
// dropped), the source pixels of a strip converted once where the taps of
// neighbouring output pixels overlap. The
// lanes are the compiler's generic vector types or, where the compiler's
// code for those was slow, AVX2 intrinsics; either way the arithmetic is
// the same IEEE double multiplication and addition, lane by lane, as scalar
// code. None of it is fused: the AVX2 code is compiled for "avx2" alone
// (fused multiply-add is a feature of its own, not enabled), and the whole
// project is built with -ffp-contract=off besides.
//
// What is saved is only work whose values do not depend on when it is done:
// - the clamped source index and the weight of every tap of every output
//   column and output scanline are computed once per call, and when the
//   column weights repeat from quad to quad (a column scale of 2, 1/2, 1,
//   3/4, ...) the tap weights are computed once per output scanline;
// - a source scanline is prepared once per strip of output columns into
//   doubles laid out as the lanes read them (channel, tap column, output
//   column), and kept while the output scanlines whose taps reach it are
//   computed; each thread keeps four such rows, under 32 KiB. With three
//   channels, a tap whose source columns are an earlier tap's a few columns
//   on is read from that tap's doubles instead of being prepared again;
// - threads take blocks of output scanlines from a shared counter, so a
//   thread slowed by other work on the machine holds up no one, and the
//   blocks shrink toward the end so that the threads finish together.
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

// A sum's additions wait for one another, so several sums are computed at
// once to keep the adders busy: with lanes across output columns, two or
// four quads of columns (see quads_in_flight), with lanes across a pixel's
// channels, four pixels. Output widths are padded to a whole number of the
// widest group of columns.
constexpr unsigned pixels_in_flight = 4;
constexpr unsigned widest_column_group = quad * 4;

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

// When the column scale is a simple fraction (2, 1/2, 4, 3/4, ...), the
// fractions of the output columns repeat, bit for bit, with a period that
// divides the four lanes: then every quad of output columns has the same
// column weights and the tap weights of a quad depend only on its output
// scanline. They are the same products whether computed per quad or once
// per scanline, so the kernel computes them once. The first column group
// (where the fractions start from -0.5, and from below 0 when enlarging
// more than twice) is left out; only lanes that are stored are compared,
// since the others are computed and dropped. Returns the first column of
// the repeating columns, or padded_width.
std::size_t find_repeating_columns(const AxisTaps& columns, std::uint32_t output_width, std::size_t padded_width,
                                   Quad repeated[taps]) {
  const std::size_t reference = widest_column_group;
  if (output_width <= reference) return padded_width;
  for (std::size_t j = reference + quad; j < output_width; j += quad)
    for (int l = 0; l < taps; ++l)
      for (std::size_t g = 0; g < quad && j + g < output_width; ++g)
        if (std::memcmp(&columns.weight[l][j + g], &columns.weight[l][reference + g], sizeof(double)) != 0)
          return padded_width;
  for (int l = 0; l < taps; ++l) load(repeated[l], columns.weight[l] + reference);
  return reference;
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
  // From this output column on (a whole number of column groups, or
  // padded_width when there is no such column) every quad of output
  // columns has the column weights of repeated_column_weight.
  std::size_t repeating_from;
  Quad repeated_column_weight[taps];
  std::uint32_t block_rows;  // output scanlines a thread takes at a time
  RowBlockFunction resample_rows;
  // With three channels, the source's last scanline with one spare byte
  // after it: a pixel's channels are loaded four bytes at a time, and the
  // library pads a scanline only to whole words, so the last pixel of the
  // last scanline may have no byte after it.
  const std::uint8_t* last_scanline;
  // Lanes across output columns: the strips, how the AVX2 variant prepares
  // each quad of output columns (see QuadShuffle), and with several
  // channels the bytes of a plane of one strip's source columns.
  const struct StripPlan* strips;
  std::size_t strip_count;
  const struct QuadShuffle* shuffles;
  std::size_t plane_bytes;
  unsigned threads;
  std::atomic<std::uint64_t> next_row{0};
};

// --- Lanes across output columns, one channel at a time ---------------------------------
//
// A lane is an output column: a quad is four neighbouring output columns of
// one channel, and the tap weight of a quad serves each of its channels.

// Quads computed at a time: enough independent sums to keep the adders busy
// (with three channels the compiler keeps some of the twelve in memory,
// which measured no slower than fewer sums).
constexpr unsigned quads_in_flight = 4;
static_assert(widest_column_group % (quads_in_flight * quad) == 0,
              "a padded width is a whole number of groups of columns");

// Output columns prepared at a time. Every output sample reads sixteen
// prepared samples and sixteen column weights, far more than the processor
// can bring from its second-level cache: the four slots of channels x taps x
// strip doubles and the strip's column weights must stay within the first
// level (32 KiB on common processors), so they are kept to about 28 KiB. A
// whole number of column groups.
template <unsigned channels>
constexpr std::size_t strip_width = 28 * 1024 / sizeof(double) /
                                    (taps * (channels * taps + 1)) / widest_column_group* widest_column_group;

// Spare doubles after each prepared array. The kernel reads sixteen or more
// of them side by side; were they a multiple of 4 KiB apart, they would all
// fall in the same sets of the cache and evict one another, and a cache
// line after each staggers them. The spare columns also take the columns a
// shared array needs beyond the strip (see StripPlan).
constexpr std::size_t spare_columns = 64 / sizeof(double);

template <unsigned channels>
constexpr std::size_t array_stride = strip_width<channels> + spare_columns;

// A slot holds one source row prepared for a strip: for each channel and
// tap column l, prepared[(channel * taps + l) * array_stride + column offset]
// is that channel of tap column l of that output column.
template <unsigned channels>
constexpr std::size_t slot_doubles = channels* taps* array_stride<channels>;

// How one strip of output columns is prepared and read. When the source
// columns of tap l are those of an earlier tap a a few output columns
// further on (at scale 1 every tap is the one before it one column later,
// at scale 2 taps 2 and 3 are taps 0 and 1 one column later, at scale 1/2
// taps 1 to 3 are tap 0 two, four and six columns later), tap l is not
// prepared: the kernel reads tap a's array that many columns on, the same
// doubles. Whether it may is checked for every stored column of the strip,
// so the clamped edges decide for themselves; the last strip never shares,
// so that the columns beyond a strip always exist.
// With one channel, the kernel's loads at a column's shift cost about what
// the saved preparation does (many of them cross a cache line), and the
// offsets of shared taps take registers the kernel wants: only several
// channels share.
template <unsigned channels>
constexpr bool taps_shared = channels > 1;

struct StripPlan {
  std::size_t first_column;
  std::size_t end_column;        // stored columns end here
  std::size_t computed_end;      // computed columns (a whole number of groups)
  std::size_t prepared_end;      // prepared columns, a whole number of quads
  std::size_t tap_offset[taps];  // where tap l is read, from a channel's first array
  bool prepared[taps];
  // Source columns read: the taps' and the shuffle windows'.
  std::uint32_t first_source;
  std::uint32_t end_source;
};

std::size_t strip_plans_bytes(std::size_t padded_width, std::size_t columns_per_strip) {
  return (padded_width / columns_per_strip + 1) * sizeof(StripPlan);
}

// The AVX2 variant prepares a quad of output columns with byte shuffles: the
// sixteen samples of its four taps lie within sixteen source bytes of a
// channel whenever the column scale is at most 4, so one load, one shuffle
// per tap (which also widens each byte to a whole number) and one conversion
// per tap give the doubles of four columns, where the plain preparation
// loads, converts and stores them one at a time. QuadShuffle says where
// those sixteen bytes start and which of them each lane takes; a quad whose
// taps spread wider, or a source narrower than sixteen pixels, is prepared
// the plain way.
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

// Tap l of output columns first to end reads the source columns of tap a,
// `shift` columns further on.
bool tap_shares(const AxisTaps& columns, int l, int a, std::size_t shift, std::size_t first, std::size_t end) {
  for (std::size_t j = first; j < end; ++j)
    if (columns.index[l][j] != columns.index[a][j + shift]) return false;
  return true;
}

template <unsigned channels>
const StripPlan* fill_strip_plans(void* memory, const AxisTaps& columns, const QuadShuffle* shuffles, std::size_t width,
                                  std::size_t padded_width) {
  auto* plans = static_cast<StripPlan*>(memory);
  for (std::size_t first = 0, s = 0; first < width; first += strip_width<channels>, ++s) {
    StripPlan& plan = plans[s];
    plan.first_column = first;
    plan.end_column = std::min(first + strip_width<channels>, width);
    plan.computed_end = std::min(first + strip_width<channels>, padded_width);
    std::size_t widest_shift = 0;
    for (int l = 0; l < taps; ++l) {
      plan.tap_offset[l] = l * array_stride<channels>;
      plan.prepared[l] = true;
      if (!taps_shared<channels> || plan.computed_end == padded_width) continue;
      for (int a = 0; a < l && plan.prepared[l]; ++a) {
        if (!plan.prepared[a]) continue;
        for (std::size_t shift = 1; shift <= spare_columns; ++shift)
          if (tap_shares(columns, l, a, shift, first, plan.end_column)) {
            plan.tap_offset[l] = a * array_stride<channels> + shift;
            plan.prepared[l] = false;
            widest_shift = std::max(widest_shift, shift);
            break;
          }
      }
    }
    plan.prepared_end = plan.computed_end + round_up(widest_shift, quad);
    plan.first_source = columns.index[0][first];
    plan.end_source = columns.index[taps - 1][plan.prepared_end - 1] + 1;
    if (shuffles)
      for (std::size_t j = first; j < plan.prepared_end; j += quad)
        if (shuffles[j / quad].window != no_window) {
          plan.first_source = std::min(plan.first_source, shuffles[j / quad].window);
          plan.end_source = std::max(plan.end_source, shuffles[j / quad].window + 16);
        }
  }
  return plans;
}

// Everything below down to the variants is inlined into each variant, so that
// each is compiled whole for its own instruction set.

// Source scanline `scanline` prepared for a strip, sample by sample.
template <unsigned channels>
inline __attribute__((always_inline)) void prepare_source_row(const std::uint8_t* scanline, const AxisTaps& columns,
                                                              const StripPlan& strip, double* prepared) {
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
__attribute__((target("avx2"), always_inline)) inline void prepare_plane_avx2(const std::uint8_t* plane, const Job& job,
                                                                              const StripPlan& strip,
                                                                              double* prepared) {
  // Local copies: the compiler cannot tell that the stores leave the job
  // and the plan alone, and would load them again for every quad.
  const std::uint32_t first = strip.first_source;
  const QuadShuffle* const shuffles = job.shuffles;
  const std::size_t first_column = strip.first_column, prepared_end = strip.prepared_end;
  const std::uint32_t* const index[taps] = {job.columns.index[0], job.columns.index[1], job.columns.index[2],
                                            job.columns.index[3]};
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
__attribute__((target("avx2"))) void prepare_source_row_avx2(const std::uint8_t* scanline, const Job& job,
                                                             const StripPlan& strip, double* prepared,
                                                             std::uint8_t* planes) {
  if (channels == 1) {
    prepare_plane_avx2<channels>(scanline + strip.first_source, job, strip, prepared);
    return;
  }
  separate_channels_avx2(scanline + std::size_t{strip.first_source} * channels, strip.end_source - strip.first_source,
                         planes, job.plane_bytes);
  for (unsigned c = 0; c < channels; ++c)
    prepare_plane_avx2<channels>(planes + c * job.plane_bytes, job, strip,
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

// Output scanline `output_row`, the columns of one strip, from the prepared
// source rows of its four tap rows.
template <unsigned channels>
inline __attribute__((always_inline)) void resample_strip_of_row(const double* const tap_rows[taps],
                                                                 const double row_weight[taps], const Job& job,
                                                                 const StripPlan& strip, std::uint8_t* output_row) {
  constexpr unsigned in_flight = quads_in_flight;
  constexpr std::size_t channel_stride = taps * array_stride<channels>;
  const AxisTaps& columns = job.columns;
  const std::size_t first_column = strip.first_column, end_column = strip.end_column;
  const std::size_t general_end = std::min(end_column, std::max(first_column, job.repeating_from));
  std::size_t tap_offset[taps];
  for (int l = 0; l < taps; ++l)
    tap_offset[l] = taps_shared<channels> ? strip.tap_offset[l] : l * array_stride<channels>;
  std::size_t j = first_column;
  for (; j < general_end; j += in_flight * quad) {
    const std::size_t offset = j - first_column;
    Quad sum[channels][in_flight] = {};
#pragma GCC unroll 4
    for (int k = 0; k < taps; ++k) {
      const double* prepared = tap_rows[k] + offset;
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < in_flight; ++g) {
          Quad column_weight;
          load(column_weight, columns.weight[l] + j + g * quad);
          const Quad tap_weight = column_weight * row_weight[k];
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
  if (j >= end_column) return;

  // Past repeating_from, the same sums with tap weights that are the same
  // for every quad of the scanline. The loop is written out again rather
  // than shared with the one above through a callback for the weight: the
  // shared form ran 15-20% slower for three channels.
  Quad tap_weight[taps][taps];
  for (int k = 0; k < taps; ++k)
    for (int l = 0; l < taps; ++l) tap_weight[k][l] = job.repeated_column_weight[l] * row_weight[k];
  for (; j < end_column; j += in_flight * quad) {
    const std::size_t offset = j - first_column;
    Quad sum[channels][in_flight] = {};
#pragma GCC unroll 4
    for (int k = 0; k < taps; ++k) {
      const double* prepared = tap_rows[k] + offset;
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < in_flight; ++g) {
#pragma GCC unroll 3
          for (unsigned c = 0; c < channels; ++c) {
            Quad sample;
            load(sample, prepared + c * channel_stride + tap_offset[l] + g * quad);
            sum[c][g] = sample * tap_weight[k][l] + sum[c][g];
          }
        }
      }
    }
    store_quads<channels>(sum, j, end_column, output_row);
  }
}

// Four slots hold prepared source rows for the output scanlines of a strip.
// Finds the slot of each tap row of output scanline i, preparing a missing
// row with fill(source row, slot) in a slot that this scanline does not
// need, which always exists since it needs at most four rows.
struct RowSlots {
  std::int64_t source_row[taps] = {-1, -1, -1, -1};
};

// A strip walks down the source through a few hundred bytes of each
// scanline, a stride that the processor's own prefetching does not follow:
// each newly prepared row would wait for memory. So whenever a row is
// prepared, the same bytes of the row a window's height further down are
// asked for.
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

// Output scanlines first_row to end_row, strip by strip. The workspace holds
// the four slots, then the planes of a strip's source columns.
template <unsigned channels, InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block_by_columns(const Job& job, std::uint32_t first_row,
                                                                         std::uint32_t end_row, double* workspace) {
  auto* planes = reinterpret_cast<std::uint8_t*>(workspace + taps * slot_doubles<channels>);
  (void)planes;
  for (std::size_t s = 0; s < job.strip_count; ++s) {
    const StripPlan& strip = job.strips[s];
    RowSlots slots;
    for (std::uint32_t i = first_row; i < end_row; ++i) {
      int slot_of[taps];
      find_tap_rows(job, i, slots, slot_of, [&](std::uint32_t source_row, int slot) {
        prefetch_later_row(job, source_row, std::size_t{strip.first_source} * channels,
                           std::size_t{strip.end_source} * channels);
        const std::uint8_t* scanline = job.source.bits + std::size_t{source_row} * job.source.pitch;
        double* prepared = workspace + slot * slot_doubles<channels>;
#if defined(__x86_64__)
        if (set == InstructionSet::avx2) {
          prepare_source_row_avx2<channels>(scanline, job, strip, prepared, planes);
          return;
        }
#endif
        prepare_source_row<channels>(scanline, job.columns, strip, prepared);
      });
      const double* tap_rows[taps];
      double row_weight[taps];
      for (int k = 0; k < taps; ++k) {
        tap_rows[k] = workspace + slot_of[k] * slot_doubles<channels>;
        row_weight[k] = job.rows.weight[k][i];
      }
      resample_strip_of_row<channels>(tap_rows, row_weight, job, strip,
                                      job.destination.bits + i * job.destination.pitch);
    }
  }
}

// --- Three channels, large reductions: lanes across the channels of a pixel -------------
//
// When the taps of four output columns spread over more than sixteen source
// columns, preparing them costs more than the sums: most source columns are
// never read. A pixel's three bytes, and the next one, convert to the four
// lanes in one step, and the tap weight is one double for all of them, so
// each sample is read straight from the source at every tap. The four
// source scanlines of an output scanline stay in the second-level cache
// while it is computed, and are read in order.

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

#endif

inline const std::uint8_t* source_scanline(const Job& job, std::uint32_t r) {
  return r == job.source.height - 1 ? job.last_scanline : job.source.bits + std::size_t{r} * job.source.pitch;
}

// Source pixels a slot holds converted, and the doubles of one slot
// (staggered by a cache line, as the expanded arrays are).
constexpr std::size_t converted_span = 128;
constexpr std::size_t converted_slot_doubles = converted_span * quad + 64 / sizeof(double);

// With three channels and column weights that do not repeat, lanes across
// a pixel's channels measured faster than lanes across columns up to a
// column scale of 3: each output column needs its own tap weights, and
// each channel of each tap its own prepared array. Converting a pixel
// takes two of the processor's few shuffle and conversion slots, and the
// sixteen taps of each output pixel would convert sixteen: when the taps of
// neighbouring output pixels overlap, converting each source pixel of the
// strip once, into a slot kept while the output scanlines that reach its
// row are computed, and reading the doubles from there is far cheaper.
constexpr double widest_scale_for_converted_rows = 3;

#if defined(__x86_64__)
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

// Lanes across output columns serve every column scale with one channel;
// with three, up to a column scale of 4, where the taps of a quad of output
// columns fit a shuffle window. Beyond it, most source columns are not read
// at all, and a pixel's channels are the lanes, read straight from the
// source at every tap.
constexpr double widest_scale_by_columns = 4;

bool lanes_across_columns(unsigned channels, double column_scale) {
  return channels == 1 || column_scale <= widest_scale_by_columns;
}

template <unsigned channels, bool across_columns, InstructionSet set>
inline __attribute__((always_inline)) void resample_row_block(const Job& job, std::uint32_t first_row,
                                                              std::uint32_t end_row, double* workspace) {
  if (across_columns)
    resample_row_block_by_columns<channels, set>(job, first_row, end_row, workspace);
  else
    resample_row_block_by_pixels<set>(job, first_row, end_row, workspace);
}

template <unsigned channels, bool across_columns>
void resample_row_block_baseline(const Job& job, std::uint32_t first_row, std::uint32_t end_row, double* workspace) {
  resample_row_block<channels, across_columns, InstructionSet::baseline>(job, first_row, end_row, workspace);
}

#if defined(__x86_64__)
template <unsigned channels, bool across_columns>
__attribute__((target("avx2"))) void resample_row_block_avx2(const Job& job, std::uint32_t first_row,
                                                             std::uint32_t end_row, double* workspace) {
  resample_row_block<channels, across_columns, InstructionSet::avx2>(job, first_row, end_row, workspace);
}
#endif

RowBlockFunction row_block_function(InstructionSet set, unsigned channels, bool across_columns, bool repeating_columns,
                                    double column_scale) {
#if defined(__x86_64__)
  if (set == InstructionSet::avx2) {
    if (channels == 1) return resample_row_block_avx2<1, true>;
    if (!repeating_columns && column_scale <= widest_scale_for_converted_rows)
      return resample_row_block_by_converted_pixels_avx2;
    return across_columns ? resample_row_block_avx2<3, true> : resample_row_block_avx2<3, false>;
  }
#endif
  (void)set;
  (void)repeating_columns;
  (void)column_scale;
  if (channels == 1) return resample_row_block_baseline<1, true>;
  return across_columns ? resample_row_block_baseline<3, true> : resample_row_block_baseline<3, false>;
}

// --- Threads -----------------------------------------------------------------------------

// Output scanlines in a block. A block shares its prepared source rows among
// its scanlines, so the taps shared by two blocks are prepared twice: a
// block should span many source rows. But a block is computed strip by
// strip, each strip walking down all of its source rows, and those rows
// must still be in the second-level cache when the next strip comes back to
// them: were a block the whole picture, every strip would fetch its few
// hundred bytes of every scanline from memory, a page apart. About a
// hundred source rows serve both.
std::uint32_t rows_per_block(std::uint32_t source_height, std::uint32_t output_height) {
  const std::uint64_t source_rows_per_block = 96;
  const std::uint64_t by_cache =
      std::max<std::uint64_t>(8, (source_rows_per_block * output_height + source_height - 1) / source_height);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(by_cache, output_height));
}

// The next block of output scanlines, or false when none is left. Blocks
// shrink as the scanlines left do, to about half a thread's share of them
// (never below a quarter of a full block), so that the threads finish
// together: a thread that took a full block last would keep the others
// waiting, and threads start one after another and run at the speed the
// rest of the machine leaves them.
bool take_block(Job& job, std::uint32_t& first_row, std::uint32_t& end_row) {
  const std::uint64_t height = job.destination.height;
  const std::uint64_t smallest = std::max<std::uint64_t>(1, job.block_rows / 4);
  std::uint64_t next = job.next_row.load(std::memory_order_relaxed);
  for (;;) {
    if (next >= height) return false;
    const std::uint64_t left = height - next;
    const std::uint64_t rows =
        std::min(left, std::max(smallest, std::min<std::uint64_t>(job.block_rows, left / (2 * job.threads))));
    if (job.next_row.compare_exchange_weak(next, next + rows, std::memory_order_relaxed)) {
      first_row = static_cast<std::uint32_t>(next);
      end_row = static_cast<std::uint32_t>(next + rows);
      return true;
    }
  }
}

void run_blocks(Job& job, double* workspace) {
  std::uint32_t first_row, end_row;
  while (take_block(job, first_row, end_row)) job.resample_rows(job, first_row, end_row, workspace);
}

// Far more than a worker's frames take, sanitizer builds included.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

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
  const std::size_t scanline_bytes = std::size_t{source.width} * channels;
  const bool across_columns = lanes_across_columns(channels, axis_scale(source.width, destination.width));
  const std::size_t strip = channels == 1 ? strip_width<1> : strip_width<3>;

  const Memory column_memory(std::malloc(axis_taps_bytes(padded_width)));
  const Memory row_memory(std::malloc(axis_taps_bytes(destination.height)));
  const Memory last_scanline(std::malloc(scanline_bytes + 1));
  const Memory shuffle_memory(std::malloc(quad_shuffles_bytes(padded_width)));
  const Memory strip_memory(std::malloc(strip_plans_bytes(padded_width, strip)));
  if (!column_memory || !row_memory || !last_scanline || !shuffle_memory || !strip_memory) {
    resample_scalar(source, destination, channels);
    return;
  }

  Job job;
  job.source = source;
  job.destination = destination;
  job.columns = fill_axis_taps(column_memory.get(), source.width, destination.width, padded_width, column_tap_weight);
  job.rows = fill_axis_taps(row_memory.get(), source.height, destination.height, destination.height, row_tap_weight);
  job.padded_width = padded_width;
  job.repeating_from = find_repeating_columns(job.columns, destination.width, padded_width, job.repeated_column_weight);
  auto* last_copy = static_cast<std::uint8_t*>(last_scanline.get());
  std::memcpy(last_copy, source.bits + std::size_t{source.height - 1} * source.pitch, scanline_bytes);
  last_copy[scanline_bytes] = 0;
  job.last_scanline = last_copy;
  job.shuffles = fill_quad_shuffles(shuffle_memory.get(), job.columns, source.width, padded_width);
  job.strips =
      channels == 1
          ? fill_strip_plans<1>(strip_memory.get(), job.columns, job.shuffles, destination.width, padded_width)
          : fill_strip_plans<3>(strip_memory.get(), job.columns, job.shuffles, destination.width, padded_width);
  job.strip_count = (destination.width + strip - 1) / strip;
  job.plane_bytes = 0;
  for (std::size_t s = 0; s < job.strip_count; ++s)
    job.plane_bytes = std::max<std::size_t>(job.plane_bytes, job.strips[s].end_source - job.strips[s].first_source);
  job.block_rows = rows_per_block(source.height, destination.height);
  job.resample_rows = row_block_function(set, channels, across_columns, job.repeating_from < padded_width,
                                         axis_scale(source.width, destination.width));

  const std::size_t slots_bytes = taps * (channels == 1 ? slot_doubles<1> : slot_doubles<3>)*sizeof(double);
  const std::size_t workspace_bytes =
      std::max(across_columns ? slots_bytes + (channels > 1 ? channels * job.plane_bytes : 0) : 1,
               channels == 1 ? 1 : taps * converted_slot_doubles * sizeof(double));
  std::unique_ptr<Memory[]> workspaces(new Memory[threads]);
  unsigned workspaces_had = 0;
  while (workspaces_had < threads &&
         (workspaces[workspaces_had] = Memory(std::aligned_alloc(64, round_up(workspace_bytes, 64)))))
    ++workspaces_had;
  if (workspaces_had == 0) {
    resample_scalar(source, destination, channels);
    return;
  }
  threads = workspaces_had;
  job.threads = threads;

  // The calling thread is worker 0. A thread that cannot be started leaves
  // its blocks to the others.
  // A worker needs little stack; a small one is quicker to set up than the
  // default 8 MiB, which matters when a thread's share is a millisecond.
  pthread_attr_t attributes;
  const bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  std::unique_ptr<Worker[]> workers(new Worker[threads]);
  for (unsigned t = 0; t < threads; ++t) {
    workers[t] = Worker{&job, static_cast<double*>(workspaces[t].get()), pthread_t{}, false};
    if (t > 0)
      workers[t].started =
          pthread_create(&workers[t].thread, have_attributes ? &attributes : nullptr, run_worker, &workers[t]) == 0;
  }
  if (have_attributes) pthread_attr_destroy(&attributes);
  run_worker(&workers[0]);
  for (unsigned t = 1; t < threads; ++t)
    if (workers[t].started) pthread_join(workers[t].thread, nullptr);
}
