// Which lane layout and instruction set compute a plan's row blocks.
#include "variants.h"

namespace tezmor::resample {

namespace {

// Lanes across output columns serve every column scale with one channel;
// with three, up to a column scale of 4, where the taps of a quad of output
// columns fit a shuffle window. Beyond it, most source columns are not read
// at all, and a pixel's channels are the lanes, read straight from the
// source at every tap.
constexpr double widest_scale_by_columns = 4;

// With three channels and column weights that do not repeat, lanes across
// a pixel's channels measured faster than lanes across columns up to a
// column scale of 3 (`build/bench/resample_benchmark
// --benchmark_filter='BM_resample/channels:3/'` with the bound moved): each output column needs its own tap weights,
// and each channel of each tap its own prepared array. Converting a pixel takes two of the processor's few shuffle and
// conversion slots, and the sixteen taps of each output pixel would convert sixteen: when the taps of neighbouring
// output pixels overlap, converting each source pixel of the strip once, into a slot kept while the output scanlines
// that reach its row are computed, and reading the doubles from there is far cheaper.
constexpr double widest_scale_for_converted_rows = 3;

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

LaneLayout choose_lane_layout(InstructionSet set, unsigned channels, double column_scale, bool repeating_columns) {
  if (channels == 1) return LaneLayout::across_columns;
  if (set == InstructionSet::avx2 && !repeating_columns && column_scale <= widest_scale_for_converted_rows)
    return LaneLayout::converted_pixels;
  return column_scale <= widest_scale_by_columns ? LaneLayout::across_columns : LaneLayout::across_channels;
}

RowBlockFunction row_block_function(InstructionSet set, unsigned channels, LaneLayout layout) {
  switch (layout) {
    case LaneLayout::across_columns: return across_columns_row_block(set, channels);
    case LaneLayout::across_channels: return across_channels_row_block(set);
    case LaneLayout::converted_pixels: return converted_pixels_row_block();
  }
  return nullptr;
}

std::size_t workspace_bytes(LaneLayout layout, unsigned channels, std::size_t plane_bytes) {
  switch (layout) {
    case LaneLayout::across_columns: return across_columns_workspace_bytes(channels, plane_bytes);
    case LaneLayout::across_channels: return 0;
    case LaneLayout::converted_pixels: return converted_pixels_workspace_bytes();
  }
  return 0;
}

}  // namespace tezmor::resample
