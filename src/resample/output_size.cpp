// The output's size from a ratio: the one rule for the tool and the C API.
#include "resample.h"

namespace tezmor::resample {

OutputSize output_size(double ratio, std::uint32_t width, std::uint32_t height) {
  if (!(ratio > 0)) return {SizeCheck::ratio_not_positive, 0, 0};
  // An infinite ratio is a number too large for a double: its products are
  // infinite, or not a number on a side of 0, and both fail the test below.
  const double scaled_width = static_cast<double>(width) * ratio;
  const double scaled_height = static_cast<double>(height) * ratio;
  // Truncation keeps every product below 2147483648 within the range.
  if (!(scaled_width < double{common::largest_side} + 1) || !(scaled_height < double{common::largest_side} + 1))
    return {SizeCheck::oversized, 0, 0};
  const auto new_width = static_cast<std::uint32_t>(scaled_width);
  const auto new_height = static_cast<std::uint32_t>(scaled_height);
  if (new_width == 0 || new_height == 0) return {SizeCheck::empty, new_width, new_height};
  return {SizeCheck::fits, new_width, new_height};
}

}  // namespace tezmor::resample
