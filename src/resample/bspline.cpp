#include "resample.h"

namespace tezmor::resample {

namespace {

double positive_cube(double t) { return t > 0 ? t * (t * t) : 0.0; }

// The double nearest 1/6 (0x3FC5555555555555). Multiplying by it, rather than
// dividing by 6, is part of the defined result.
constexpr double one_sixth = 0x1.5555555555555p-3;

}  // namespace

// Sum of clipped cubes, combined in this exact order; only the positive side
// needs the cut-off, since every clipped cube is already 0 below -2.
double bspline_weight(double x) {
  if (x > 2) return 0.0;
  double sum = positive_cube(x + 2) - 4 * positive_cube(x + 1);
  sum = sum + 6 * positive_cube(x);
  sum = sum - 4 * positive_cube(x - 1);
  return sum * one_sixth;
}

}  // namespace tezmor::resample
