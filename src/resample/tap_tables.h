// The tables of taps the row blocks read: per output index the clamped
// source index and weight of each tap, and for a range of output columns,
// the columns whose weights repeat, the byte shuffles that prepare a quad of
// output columns, and the plans of the strips of output columns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "lanes.h"

namespace tezmor::resample {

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

std::size_t axis_taps_bytes(std::size_t padded_size);

// The taps of output indices first to first + size - 1 of an axis that
// scales source_size to output_size, at table indices 0 to size - 1, padded
// to padded_size.
AxisTaps fill_axis_taps(void* memory, std::uint32_t source_size, std::uint32_t output_size, std::size_t first,
                        std::size_t size, std::size_t padded_size, TapWeight tap_weight);

// The first output column from which every quad of output columns has the
// column weights of `repeated` (a whole number of column groups), or
// padded_width when the weights do not repeat.
std::size_t find_repeating_columns(const AxisTaps& columns, std::size_t output_width, std::size_t padded_width,
                                   Quad repeated[taps]);

// --- Strips of output columns -------------------------------------------------
//
// Lanes across output columns prepare each source row a strip of output
// columns reads into doubles laid out as the lanes read them, in one of four
// slots kept while the output scanlines whose taps reach the row are computed.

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
// shared array needs beyond the strip (see ColumnStripPlan).
constexpr std::size_t spare_columns = 64 / sizeof(double);

template <unsigned channels>
constexpr std::size_t array_stride = strip_width<channels> + spare_columns;

// A slot holds one source row prepared for a strip: for each channel and
// tap column l, prepared[(channel * taps + l) * array_stride + column offset]
// is that channel of tap column l of that output column.
template <unsigned channels>
constexpr std::size_t slot_doubles = channels* taps* array_stride<channels>;

// With one channel, the kernel's loads at a column's shift cost about what
// the saved preparation does (many of them cross a cache line), and the
// offsets of shared taps take registers the kernel wants: only several
// channels share (see ColumnStripPlan).
template <unsigned channels>
constexpr bool taps_shared = channels > 1;

// How one strip of output columns is prepared and read. When the source
// columns of tap l are those of an earlier tap a a few output columns
// further on (at scale 1 every tap is the one before it one column later,
// at scale 2 taps 2 and 3 are taps 0 and 1 one column later, at scale 1/2
// taps 1 to 3 are tap 0 two, four and six columns later), tap l is not
// prepared: the kernel reads tap a's array that many columns on, the same
// doubles. Whether it may is checked for every stored column of the strip,
// so the clamped edges decide for themselves; the last strip never shares,
// so that the columns beyond a strip always exist.
struct ColumnStripPlan {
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

std::size_t strip_count(std::size_t width, unsigned channels);
std::size_t strip_plans_bytes(std::size_t width, unsigned channels);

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

std::size_t quad_shuffles_bytes(std::size_t padded_width);

const QuadShuffle* fill_quad_shuffles(void* memory, const AxisTaps& columns, std::uint32_t source_width,
                                      std::size_t padded_width);

// Fills strip_count(width, channels) plans.
const ColumnStripPlan* fill_strip_plans(void* memory, const AxisTaps& columns, const QuadShuffle* shuffles,
                                        std::size_t width, std::size_t padded_width, unsigned channels);

// --- The tables of a range of output columns -------------------------------------
//
// Everything a row block reads about its output columns, for the whole width
// or for one chunk of it: table index j is output column first_column + j.
struct ColumnTables {
  std::size_t first_column;
  std::size_t width;
  std::size_t padded_width;  // a whole number of column groups
  AxisTaps axis;
  // From this table index on (a whole number of column groups, or
  // padded_width when there is no such index) every quad of output columns
  // has the column weights of repeated_column_weight.
  std::size_t repeating_from;
  Quad repeated_column_weight[taps];
  // Lanes across output columns: the strips, and how the AVX2 variant
  // prepares each quad of output columns.
  const QuadShuffle* shuffles;
  const ColumnStripPlan* strips;
  std::size_t strip_count;
};

std::size_t column_tables_bytes(std::size_t width, unsigned channels);

// Fills the tables of output columns first_column to first_column + width -
// 1 of an axis that scales source_width to output_width, in `memory` of
// column_tables_bytes(width, channels) bytes aligned to 64.
void fill_column_tables(void* memory, std::uint32_t source_width, std::uint32_t output_width, std::size_t first_column,
                        std::size_t width, unsigned channels, ColumnTables& tables);

}  // namespace tezmor::resample
