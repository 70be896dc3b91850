#include "tap_tables.h"

#include <algorithm>
#include <cstring>

namespace tezmor::resample {

std::size_t axis_taps_bytes(std::size_t padded_size) {
  return taps * padded_size * (sizeof(double) + sizeof(std::uint32_t));
}

AxisTaps fill_axis_taps(void* memory, std::uint32_t source_size, std::uint32_t output_size, std::size_t first,
                        std::size_t size, std::size_t padded_size, TapWeight tap_weight) {
  auto* weights = static_cast<double*>(memory);
  auto* indices = reinterpret_cast<std::uint32_t*>(weights + taps * padded_size);
  std::fill_n(weights, taps * padded_size, 0.0);
  const double scale = axis_scale(source_size, output_size);
  for (std::size_t n = 0; n < size; ++n) {
    const SourcePosition position = source_position(static_cast<std::uint32_t>(first + n), scale);
    for (int t = 0; t < taps; ++t) {
      indices[t * padded_size + n] =
          static_cast<std::uint32_t>(clamp_index(position.base + first_tap + t, source_size));
      weights[t * padded_size + n] = tap_weight(position.fraction, first_tap + t);
    }
  }
  for (int t = 0; t < taps; ++t)
    std::fill(indices + t * padded_size + size, indices + (t + 1) * padded_size, indices[t * padded_size + size - 1]);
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
// since the others are computed and dropped.
std::size_t find_repeating_columns(const AxisTaps& columns, std::size_t output_width, std::size_t padded_width,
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

namespace {

std::size_t strip_width_of(unsigned channels) { return channels == 1 ? strip_width<1> : strip_width<3>; }

// Tap l of output columns first to end reads the source columns of tap a,
// `shift` columns further on.
bool tap_shares(const AxisTaps& columns, int l, int a, std::size_t shift, std::size_t first, std::size_t end) {
  for (std::size_t j = first; j < end; ++j)
    if (columns.index[l][j] != columns.index[a][j + shift]) return false;
  return true;
}

template <unsigned channels>
const ColumnStripPlan* fill_strip_plans_of(void* memory, const AxisTaps& columns, const QuadShuffle* shuffles,
                                           std::size_t width, std::size_t padded_width) {
  auto* plans = static_cast<ColumnStripPlan*>(memory);
  for (std::size_t first = 0, s = 0; first < width; first += strip_width<channels>, ++s) {
    ColumnStripPlan& plan = plans[s];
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

}  // namespace

std::size_t strip_count(std::size_t width, unsigned channels) {
  return (width + strip_width_of(channels) - 1) / strip_width_of(channels);
}

std::size_t strip_plans_bytes(std::size_t width, unsigned channels) {
  return strip_count(width, channels) * sizeof(ColumnStripPlan);
}

const ColumnStripPlan* fill_strip_plans(void* memory, const AxisTaps& columns, const QuadShuffle* shuffles,
                                        std::size_t width, std::size_t padded_width, unsigned channels) {
  return channels == 1 ? fill_strip_plans_of<1>(memory, columns, shuffles, width, padded_width)
                       : fill_strip_plans_of<3>(memory, columns, shuffles, width, padded_width);
}

namespace {

std::size_t cache_lines(std::size_t bytes) { return round_up(bytes, 64); }

}  // namespace

std::size_t column_tables_bytes(std::size_t width, unsigned channels) {
  const std::size_t padded_width = round_up(width, widest_column_group);
  return cache_lines(axis_taps_bytes(padded_width)) + cache_lines(quad_shuffles_bytes(padded_width)) +
         cache_lines(strip_plans_bytes(width, channels));
}

void fill_column_tables(void* memory, std::uint32_t source_width, std::uint32_t output_width, std::size_t first_column,
                        std::size_t width, unsigned channels, ColumnTables& tables) {
  const std::size_t padded_width = round_up(width, widest_column_group);
  auto* bytes = static_cast<std::uint8_t*>(memory);
  void* shuffle_memory = bytes + cache_lines(axis_taps_bytes(padded_width));
  void* strip_memory = static_cast<std::uint8_t*>(shuffle_memory) + cache_lines(quad_shuffles_bytes(padded_width));
  tables.first_column = first_column;
  tables.width = width;
  tables.padded_width = padded_width;
  tables.axis =
      fill_axis_taps(memory, source_width, output_width, first_column, width, padded_width, column_tap_weight);
  tables.repeating_from = find_repeating_columns(tables.axis, width, padded_width, tables.repeated_column_weight);
  tables.shuffles = fill_quad_shuffles(shuffle_memory, tables.axis, source_width, padded_width);
  tables.strips = fill_strip_plans(strip_memory, tables.axis, tables.shuffles, width, padded_width, channels);
  tables.strip_count = strip_count(width, channels);
}

}  // namespace tezmor::resample
