// The sampling conventions of the resampler, in one place for every path that
// computes pixels.
#pragma once

#include <cstdint>

#include "resample.h"

namespace tezmor::resample {

// Source position of output index `index` on an axis scaled by `scale` source
// pixels per output pixel. Output pixel centres sit at index * scale - 0.5: the
// whole grid is shifted half a pixel toward index 0. The base index is the
// position truncated toward zero, not floored, so positions from -0.5 to 0 take
// base 0 with a negative fraction; taps then reach -1..2 around base 0 and the
// first output row and column come out slightly dark (the weights sum to 47/48
// per axis at -0.5). That is the defined result, not a fault.
struct SourcePosition {
  std::int64_t base;
  double fraction;  // from -0.5 up to, but not including, 1
};

inline SourcePosition source_position(std::uint32_t index, double scale) {
  const double position = static_cast<double>(index) * scale - 0.5;
  const auto base = static_cast<std::int64_t>(position);
  return {base, position - static_cast<double>(base)};
}

// The grid's rows count from the picture's bottom: grid row r is row
// height - 1 - r of a picture held top first, the engine's order. (Its
// columns count from the left.) The kernel works in grid rows; the rooms
// above hand it rows top first.
inline SourceRows grid_rows(const SourceRows& top_first) {
  return {top_first.first + (static_cast<std::ptrdiff_t>(top_first.height) - 1) * top_first.pitch, -top_first.pitch,
          top_first.width, top_first.height};
}

// Taps outside the source repeat its edge sample.
inline std::int64_t clamp_index(std::int64_t index, std::uint32_t size) {
  if (index < 0) index = 0;
  if (index > static_cast<std::int64_t>(size) - 1) index = static_cast<std::int64_t>(size) - 1;
  return index;
}

// Scale factor of an axis: source pixels per output pixel, from the sizes, so
// a 5-pixel axis reduced to 2 steps by 2.5 whatever ratio was asked for.
inline double axis_scale(std::uint32_t source_size, std::uint32_t output_size) {
  return static_cast<double>(source_size) / static_cast<double>(output_size);
}

// The taps of the 4 x 4 window, relative to the base index, in summation order.
constexpr int first_tap = -1;
constexpr int last_tap = 2;
constexpr int taps = last_tap - first_tap + 1;

// Weight of tap k (rows) or l (columns) at a position with this fraction. The
// two axes state the argument the other way round; the weight function is not
// bit-for-bit symmetric, so each keeps its own form.
inline double row_tap_weight(double fraction, int k) { return bspline_weight(fraction - k); }
inline double column_tap_weight(double fraction, int l) { return bspline_weight(l - fraction); }

// The accumulated sum lies strictly between -1 and 256; truncation toward zero,
// not rounding, and no clamping, then the low 8 bits.
inline std::uint8_t sample_from_sum(double sum) { return static_cast<std::uint8_t>(static_cast<int>(sum) & 0xFF); }

}  // namespace tezmor::resample
