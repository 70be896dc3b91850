// The plan of one resampling and the row kernel that every consumer calls:
// the bitmap interface through its threads, and any caller that wants the
// output in pieces, on its own threads, in its own order.
#include "plan.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "variants.h"

namespace {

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

}  // namespace

ResamplePlan* plan_resample(const SampleBlock& source, std::uint32_t output_width, std::uint32_t output_height,
                            unsigned channels, InstructionSet set) {
  std::unique_ptr<ResamplePlan> plan(new (std::nothrow) ResamplePlan{});
  if (!plan) return nullptr;
  const std::size_t padded_width = round_up(output_width, widest_column_group);
  const std::size_t scanline_bytes = std::size_t{source.width} * channels;
  plan->column_memory.reset(std::malloc(axis_taps_bytes(padded_width)));
  plan->row_memory.reset(std::malloc(axis_taps_bytes(output_height)));
  plan->last_scanline_memory.reset(std::malloc(scanline_bytes + 1));
  plan->shuffle_memory.reset(std::malloc(quad_shuffles_bytes(padded_width)));
  plan->strip_memory.reset(std::malloc(strip_plans_bytes(output_width, channels)));
  if (!plan->column_memory || !plan->row_memory || !plan->last_scanline_memory || !plan->shuffle_memory ||
      !plan->strip_memory)
    return nullptr;

  plan->source = source;
  plan->output_width = output_width;
  plan->output_height = output_height;
  plan->channels = channels;
  plan->columns =
      fill_axis_taps(plan->column_memory.get(), source.width, output_width, padded_width, column_tap_weight);
  plan->rows = fill_axis_taps(plan->row_memory.get(), source.height, output_height, output_height, row_tap_weight);
  plan->padded_width = padded_width;
  plan->repeating_from =
      find_repeating_columns(plan->columns, output_width, padded_width, plan->repeated_column_weight);
  auto* last_copy = static_cast<std::uint8_t*>(plan->last_scanline_memory.get());
  std::memcpy(last_copy, source.bits + std::size_t{source.height - 1} * source.pitch, scanline_bytes);
  last_copy[scanline_bytes] = 0;
  plan->last_scanline = last_copy;
  plan->shuffles = fill_quad_shuffles(plan->shuffle_memory.get(), plan->columns, source.width, padded_width);
  plan->strips =
      fill_strip_plans(plan->strip_memory.get(), plan->columns, plan->shuffles, output_width, padded_width, channels);
  plan->strip_count = strip_count(output_width, channels);
  plan->plane_bytes = 0;
  for (std::size_t s = 0; s < plan->strip_count; ++s)
    plan->plane_bytes =
        std::max<std::size_t>(plan->plane_bytes, plan->strips[s].end_source - plan->strips[s].first_source);
  plan->block_rows = rows_per_block(source.height, output_height);

  const double column_scale = axis_scale(source.width, output_width);
  const LaneLayout layout = choose_lane_layout(set, channels, column_scale, plan->repeating_from < padded_width);
  plan->resample_block = row_block_function(set, channels, layout);
  plan->workspace_bytes = round_up(std::max<std::size_t>(1, workspace_bytes(layout, channels, plan->plane_bytes)), 64);
  return plan.release();
}

void release_resample_plan(ResamplePlan* plan) { delete plan; }

std::size_t resample_workspace_bytes(const ResamplePlan& plan) { return plan.workspace_bytes; }

// A range of more than a block is computed as blocks of equal size, none
// larger than the plan's, so that however the range is given, the source
// rows of a block stay in the cache.
void resample_rows(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row, std::uint8_t* output,
                   std::ptrdiff_t output_pitch, void* workspace) {
  if (first_row >= end_row) return;
  const OutputRows rows{output, output_pitch, first_row};
  const std::uint32_t count = end_row - first_row;
  const std::uint32_t blocks = (count + plan.block_rows - 1) / plan.block_rows;
  for (std::uint32_t b = 0; b < blocks; ++b) {
    const auto first = static_cast<std::uint32_t>(first_row + std::uint64_t{count} * b / blocks);
    const auto end = static_cast<std::uint32_t>(first_row + std::uint64_t{count} * (b + 1) / blocks);
    plan.resample_block(plan, first, end, rows, static_cast<double*>(workspace));
  }
}
