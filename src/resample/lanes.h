// The vector lanes of the fast path, and the one rule every one of its
// kernels keeps: each lane computes one sum and does for it exactly what
// resample_scalar does. The tap weight is the column weight times the row
// weight, and the sixteen products of a sample are added one at a time to a
// sum that starts at 0, tap rows outer and tap columns inner, every product
// and every sum rounded on its own. Lanes never meet, so no sum is split or
// reordered. The lanes are the compiler's generic vector types or, where the
// compiler's code for those was slow, AVX2 intrinsics; either way the
// arithmetic is the same IEEE double multiplication and addition, lane by
// lane, as scalar code. None of it is fused: the AVX2 code is compiled for
// "avx2" alone (fused multiply-add is a feature of its own, not enabled), and
// the whole project is built with -ffp-contract=off besides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sampling.h"

namespace tezmor::resample {

// Four output columns side by side: one AVX2 register, two baseline ones.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef std::int32_t QuadWholes __attribute__((vector_size(4 * sizeof(std::int32_t))));
constexpr unsigned quad = 4;

// A sum's additions wait for one another, so several sums are computed at
// once to keep the adders busy: with lanes across output columns, two or
// four quads of columns (see quads_in_flight), with lanes across a pixel's
// channels, four pixels. Output widths are padded to a whole number of the
// widest group of columns.
constexpr unsigned pixels_in_flight = 4;
constexpr unsigned widest_column_group = quad * 4;

// Sixteen bytes, of which one pixel's four are widened to lanes.
typedef std::uint8_t Bytes __attribute__((vector_size(16)));

inline __attribute__((always_inline)) void load(Quad& lanes, const double* at) {
  std::memcpy(&lanes, at, sizeof lanes);
}

inline std::size_t round_up(std::size_t count, std::size_t multiple) {
  return (count + multiple - 1) / multiple * multiple;
}

}  // namespace tezmor::resample
