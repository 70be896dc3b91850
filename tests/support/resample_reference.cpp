// The plain statement of the arithmetic, the reference every faster path is
// held to.
#include "sampling.h"
#include "test_support.h"

namespace tezmor::resample {

void resample_scalar(const SampleBlock& source, const SampleBlock& destination, unsigned channels) {
  const double row_scale = axis_scale(source.height, destination.height);
  const double column_scale = axis_scale(source.width, destination.width);
  double sum[3];

  // Grid rows count from the bottom, the blocks' rows from the top.
  for (std::uint32_t i = 0; i < destination.height; ++i) {
    const SourcePosition y = source_position(i, row_scale);
    std::uint8_t* output_row = destination.bits + std::size_t{destination.height - 1 - i} * destination.pitch;
    for (std::uint32_t j = 0; j < destination.width; ++j) {
      const SourcePosition x = source_position(j, column_scale);
      for (unsigned m = 0; m < channels; ++m) sum[m] = 0.0;
      for (int k = first_tap; k <= last_tap; ++k) {
        const double row_weight = row_tap_weight(y.fraction, k);
        const auto grid_row = static_cast<std::uint32_t>(clamp_index(y.base + k, source.height));
        const std::uint8_t* source_row = source.bits + std::size_t{source.height - 1 - grid_row} * source.pitch;
        for (int l = first_tap; l <= last_tap; ++l) {
          const double column_weight = column_tap_weight(x.fraction, l);
          const double tap_weight = column_weight * row_weight;
          const std::uint8_t* sample =
              source_row + static_cast<std::size_t>(clamp_index(x.base + l, source.width)) * channels;
          for (unsigned m = 0; m < channels; ++m) sum[m] = sample[m] * tap_weight + sum[m];
        }
      }
      for (unsigned m = 0; m < channels; ++m)
        output_row[static_cast<std::size_t>(j) * channels + m] = sample_from_sum(sum[m]);
    }
  }
}

}  // namespace tezmor::resample
