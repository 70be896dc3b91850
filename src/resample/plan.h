// What a plan holds: everything about one source and output size that does
// not depend on which output scanlines are computed, read-only once made,
// so that any number of threads compute row blocks from it at once, each
// with a workspace of its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "lanes.h"
#include "resample.h"
#include "tap_tables.h"

// Where the scanlines of one resample_rows call go: scanline i at
// first + (i - first_row) * pitch; the pitch may be negative.
struct OutputRows {
  std::uint8_t* first;
  std::ptrdiff_t pitch;
  std::uint32_t first_row;

  std::uint8_t* row(std::uint32_t i) const { return first + static_cast<std::ptrdiff_t>(i - first_row) * pitch; }
};

// Output scanlines first_row to end_row of one block, whose source rows stay
// in the second-level cache from one strip of output columns to the next.
using RowBlockFunction = void (*)(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row,
                                  const OutputRows& output, double* workspace);

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<void, FreeMemory>;

struct ResamplePlan {
  SampleBlock source;
  std::uint32_t output_width;
  std::uint32_t output_height;
  unsigned channels;
  AxisTaps columns;
  AxisTaps rows;
  std::size_t padded_width;  // a whole number of column groups
  // From this output column on (a whole number of column groups, or
  // padded_width when there is no such column) every quad of output
  // columns has the column weights of repeated_column_weight.
  std::size_t repeating_from;
  Quad repeated_column_weight[taps];
  std::uint32_t block_rows;  // output scanlines computed as one block
  RowBlockFunction resample_block;
  // With three channels, the source's last scanline with one spare byte
  // after it: a pixel's channels are loaded four bytes at a time, and the
  // library pads a scanline only to whole words, so the last pixel of the
  // last scanline may have no byte after it.
  const std::uint8_t* last_scanline;
  // Lanes across output columns: the strips, how the AVX2 variant prepares
  // each quad of output columns, and with several channels the bytes of a
  // plane of one strip's source columns.
  const StripPlan* strips;
  std::size_t strip_count;
  const QuadShuffle* shuffles;
  std::size_t plane_bytes;
  std::size_t workspace_bytes;  // a whole number of cache lines
  Memory column_memory, row_memory, last_scanline_memory, shuffle_memory, strip_memory;
};
