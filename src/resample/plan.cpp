// The plan of one resampling and the row kernel that every consumer calls:
// resampling in memory on the worker pool, the streamed writer's workers,
// and any caller that wants the output in pieces, on its own threads.
#include "plan.h"

#include <algorithm>
#include <cmath>
#include <new>

#include "sampling.h"
#include "variants.h"

namespace tezmor::resample {

namespace {

// Output scanlines in a block. A block shares its prepared source rows among
// its scanlines, so the taps shared by two blocks are prepared twice: a
// block should span many source rows. But a block is computed strip by
// strip, each strip walking down all of its source rows, and those rows
// must still be in the second-level cache when the next strip comes back to
// them: were a block the whole picture, every strip would fetch its few
// hundred bytes of every scanline from memory, a page apart. About a
// hundred source rows serve both. A block's row taps are in the workspace,
// so a large enlargement's blocks are cut to a few thousand scanlines.
std::uint32_t rows_per_block(std::uint32_t source_height, std::uint32_t output_height) {
  const std::uint64_t source_rows_per_block = 96, most_rows = 4096;
  const std::uint64_t by_cache =
      std::max<std::uint64_t>(8, (source_rows_per_block * output_height + source_height - 1) / source_height);
  return static_cast<std::uint32_t>(std::min<std::uint64_t>({by_cache, output_height, most_rows}));
}

// Column tables for the whole width while they take at most this (about
// 129,000 output columns), in chunks beyond; a chunk's tables take about a
// megabyte of each workspace.
constexpr std::size_t largest_whole_width_tables = std::size_t{8} << 20;

std::size_t chunk_columns(unsigned channels) {
  const std::size_t strip = channels == 1 ? strip_width<1> : strip_width<3>;
  return 16384 / strip * strip;
}

// The most bytes of a plane of one strip's source columns. With the whole
// width's strips at hand, exactly that: planes larger than they need be
// are slower for three channels reduced by 2
// (`build/bench/resample_benchmark
// --benchmark_filter=BM_resample/channels:3/percent:50/`). For chunks of
// columns, whose strips are planned as they are computed, a bound: a strip
// prepares at most strip_width + spare_columns output columns, and its source
// columns span at most (columns - 1) * column_scale + 5 and a shuffle
// window of 16 either side of them; never more than the source's width.
std::size_t widest_plane_bytes(const ResamplePlan& plan, double column_scale) {
  if (plan.whole_width) {
    std::size_t widest = 0;
    for (std::size_t s = 0; s < plan.columns.strip_count; ++s)
      widest = std::max<std::size_t>(widest, plan.columns.strips[s].end_source - plan.columns.strips[s].first_source);
    return widest;
  }
  const double prepared_columns = strip_width<3> + spare_columns;
  return std::min<std::size_t>(plan.source.width,
                               static_cast<std::size_t>(std::ceil(prepared_columns * column_scale)) + 40);
}

// Whether the column weights repeat from quad to quad, from the whole
// width's tables or, where the width is taken in chunks, the first chunk's
// (each chunk then finds its own repeating columns). It only chooses the
// lane layout, so without the memory to tell, the answer is no.
bool column_weights_repeat(const ResamplePlan& plan) {
  if (plan.whole_width) return plan.columns.repeating_from < plan.columns.padded_width;
  const std::size_t width = std::min<std::size_t>(plan.chunk_columns, plan.output_width);
  const AlignedMemory memory = aligned_memory(column_tables_bytes(width, plan.channels));
  if (!memory) return false;
  ColumnTables first_chunk;
  fill_column_tables(memory.get(), plan.source.width, plan.output_width, 0, width, plan.channels, first_chunk);
  return first_chunk.repeating_from < first_chunk.padded_width;
}

}  // namespace

ResamplePlan* plan_resample_source(const SourceRows& source, std::uint32_t output_width, std::uint32_t output_height,
                                   unsigned channels, InstructionSet set) {
  std::unique_ptr<ResamplePlan> plan(new (std::nothrow) ResamplePlan{});
  if (!plan) return nullptr;
  plan->source = grid_rows(source);
  plan->output_width = output_width;
  plan->output_height = output_height;
  plan->channels = channels;
  plan->whole_width = column_tables_bytes(output_width, channels) <= largest_whole_width_tables;
  plan->chunk_columns = plan->whole_width ? output_width : chunk_columns(channels);
  if (plan->whole_width) {
    plan->column_memory = aligned_memory(column_tables_bytes(output_width, channels));
    if (!plan->column_memory) return nullptr;
    fill_column_tables(plan->column_memory.get(), source.width, output_width, 0, output_width, channels, plan->columns);
  }

  const double column_scale = axis_scale(source.width, output_width);
  const LaneLayout layout = choose_lane_layout(set, channels, column_scale, column_weights_repeat(*plan));
  plan->resample_block = row_block_function(set, channels, layout);
  plan->plane_bytes =
      layout == LaneLayout::across_columns && channels > 1 ? widest_plane_bytes(*plan, column_scale) : 0;
  plan->block_rows = rows_per_block(source.height, output_height);
  plan->row_taps_offset = round_up(std::max<std::size_t>(1, workspace_bytes(layout, channels, plan->plane_bytes)), 64);
  plan->column_tables_offset = plan->row_taps_offset + round_up(axis_taps_bytes(plan->block_rows), 64);
  plan->workspace_bytes =
      plan->column_tables_offset + (plan->whole_width ? 0 : column_tables_bytes(plan->chunk_columns, channels));
  return plan.release();
}

void release_resample_plan(ResamplePlan* plan) { delete plan; }

std::size_t resample_workspace_bytes(const ResamplePlan& plan) { return plan.workspace_bytes; }

namespace {

// Output scanlines first_row to end_row of the columns of `columns`, in
// blocks of equal size, none larger than the plan's, so that however the
// range is given, the source rows of a block stay in the cache.
void resample_blocks(const ResamplePlan& plan, const ColumnTables& columns, std::uint32_t first_row,
                     std::uint32_t end_row, std::uint8_t* output, std::ptrdiff_t output_pitch,
                     std::uint8_t* workspace) {
  const std::uint32_t count = end_row - first_row;
  const std::uint32_t blocks = (count + plan.block_rows - 1) / plan.block_rows;
  std::uint8_t* const first_column = output + columns.first_column * plan.channels;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const auto first = static_cast<std::uint32_t>(first_row + std::uint64_t{count} * b / blocks);
    const auto end = static_cast<std::uint32_t>(first_row + std::uint64_t{count} * (b + 1) / blocks);
    const RowTaps rows{fill_axis_taps(workspace + plan.row_taps_offset, plan.source.height, plan.output_height, first,
                                      end - first, end - first, row_tap_weight),
                       first};
    const OutputRows block_output{first_column + static_cast<std::ptrdiff_t>(first - first_row) * output_pitch,
                                  output_pitch, first};
    plan.resample_block(plan, columns, rows, first, end, block_output, reinterpret_cast<double*>(workspace));
  }
}

}  // namespace

std::size_t resample_column_piece(const ResamplePlan& plan) { return plan.chunk_columns; }

void resample_columns(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row,
                      std::size_t first_column, std::size_t end_column, std::uint8_t* output,
                      std::ptrdiff_t output_pitch, void* workspace) {
  if (first_row >= end_row || first_column >= end_column) return;
  // Rows first_row to end_row - 1 from the top are grid rows grid_first to
  // grid_end - 1, the last of them the first asked for.
  const std::uint32_t grid_first = plan.output_height - end_row, grid_end = plan.output_height - first_row;
  const std::ptrdiff_t grid_pitch = -output_pitch;
  // The blocks place each chunk by its first column, from the row's start.
  std::uint8_t* const row_start =
      output + static_cast<std::ptrdiff_t>(end_row - first_row - 1) * output_pitch - first_column * plan.channels;
  auto* workspace_bytes = static_cast<std::uint8_t*>(workspace);
  if (plan.whole_width) {
    resample_blocks(plan, plan.columns, grid_first, grid_end, row_start, grid_pitch, workspace_bytes);
    return;
  }
  for (std::size_t first = first_column; first < end_column; first += plan.chunk_columns) {
    ColumnTables chunk;
    fill_column_tables(workspace_bytes + plan.column_tables_offset, plan.source.width, plan.output_width, first,
                       std::min<std::size_t>(plan.chunk_columns, plan.output_width - first), plan.channels, chunk);
    resample_blocks(plan, chunk, grid_first, grid_end, row_start, grid_pitch, workspace_bytes);
  }
}

std::uint32_t source_rows_reached(const ResamplePlan& plan, std::uint32_t end_row) {
  if (end_row == 0) return 0;
  // The lowest of those output rows reads furthest down the source: as far
  // as its lowest tap, a grid row counted from the bottom.
  const std::uint32_t height = plan.source.height;
  const SourcePosition y = source_position(plan.output_height - end_row, axis_scale(height, plan.output_height));
  return height - static_cast<std::uint32_t>(clamp_index(y.base + first_tap, height));
}

void resample_rows(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row, std::uint8_t* output,
                   std::ptrdiff_t output_pitch, void* workspace) {
  resample_columns(plan, first_row, end_row, 0, plan.output_width, output, output_pitch, workspace);
}

}  // namespace tezmor::resample
