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

namespace tezmor::resample {

// Where the scanlines of one resample_rows call go: scanline i at
// first + (i - first_row) * pitch; the pitch may be negative.
struct OutputRows {
  std::uint8_t* first;
  std::ptrdiff_t pitch;
  std::uint32_t first_row;

  std::uint8_t* row(std::uint32_t i) const { return first + static_cast<std::ptrdiff_t>(i - first_row) * pitch; }
};

// The row taps of one block of output scanlines: table index i is output
// scanline first_row + i.
struct RowTaps {
  AxisTaps axis;
  std::uint32_t first_row;

  std::uint32_t index(int k, std::uint32_t i) const { return axis.index[k][i - first_row]; }
  double weight(int k, std::uint32_t i) const { return axis.weight[k][i - first_row]; }
};

// Output scanlines first_row to end_row of one block, the output columns of
// `columns`, whose source rows stay in the second-level cache from one strip
// of output columns to the next. `output` points at the first of those
// columns; the scratch is the layout's own part of the workspace.
using RowBlockFunction = void (*)(const ResamplePlan& plan, const ColumnTables& columns, const RowTaps& rows,
                                  std::uint32_t first_row, std::uint32_t end_row, const OutputRows& output,
                                  double* scratch);

// The tables of an output row or column take a few dozen bytes each: for a
// very thin output, tables of its whole length would take gigabytes. So row
// taps are computed per block, into the workspace, which costs a few weight
// evaluations per scanline; column tables are the plan's, computed once,
// while they take a few megabytes, and beyond that per chunk of columns
// into the workspace, once per chunk in every call (so such wide outputs
// are cheapest in calls of many scanlines).
struct ResamplePlan {
  SourceRows source;
  std::uint32_t output_width;
  std::uint32_t output_height;
  unsigned channels;
  RowBlockFunction resample_block;
  std::uint32_t block_rows;  // at most, output scanlines computed as one block
  // Lanes across output columns with several channels: the bytes of a plane
  // of one strip's source columns.
  std::size_t plane_bytes;
  // The whole width's tables, or chunks of chunk_columns columns.
  bool whole_width;
  ColumnTables columns;
  std::size_t chunk_columns;
  // The workspace: the layout's scratch, then the row taps of a block, then
  // a chunk's column tables; each part a whole number of cache lines.
  std::size_t row_taps_offset;
  std::size_t column_tables_offset;
  std::size_t workspace_bytes;
  AlignedMemory column_memory;
};

// How a resampling into memory ended, and on how many workers.
struct Resampling {
  ResampleResult result;
  unsigned workers;
};

// resample_image, saying also how many workers ran.
Resampling resample_on_workers(const SourceRows& source, std::uint8_t* output, std::ptrdiff_t output_pitch,
                               std::uint32_t output_width, std::uint32_t output_height, unsigned channels,
                               unsigned threads, InstructionSet set, const common::CallWatch& watch);

}  // namespace tezmor::resample
