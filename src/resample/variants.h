// The lane layouts of the fast path, each compiled whole once per
// instruction set, and the choice among them.
#pragma once

#include <cstddef>

#include "plan.h"

namespace tezmor::resample {

enum class LaneLayout {
  across_columns,    // a lane is an output column of one channel
  across_channels,   // a lane is a channel of one output pixel, read straight from the source
  converted_pixels,  // the same from source pixels converted once per strip (AVX2 only)
};

LaneLayout choose_lane_layout(InstructionSet set, unsigned channels, double column_scale, bool repeating_columns);

RowBlockFunction row_block_function(InstructionSet set, unsigned channels, LaneLayout layout);

std::size_t workspace_bytes(LaneLayout layout, unsigned channels, std::size_t plane_bytes);

// Each layout's own file offers these.
RowBlockFunction across_columns_row_block(InstructionSet set, unsigned channels);
std::size_t across_columns_workspace_bytes(unsigned channels, std::size_t plane_bytes);
RowBlockFunction across_channels_row_block(InstructionSet set);
RowBlockFunction converted_pixels_row_block();
std::size_t converted_pixels_workspace_bytes();

}  // namespace tezmor::resample
