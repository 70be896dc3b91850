#include <cmath>
#include <cstdlib>

#include "driver.h"

double parse_ratio(const char* ratio_text) { return std::atof(ratio_text); }

namespace {

constexpr double largest_side = 2147483647.0;

}  // namespace

OutputSize output_size(double ratio, std::uint32_t width, std::uint32_t height) {
  if (!std::isfinite(ratio) || !(ratio > 0)) return {SizeCheck::ratio_not_positive, 0, 0};
  const double scaled_width = static_cast<double>(width) * ratio;
  const double scaled_height = static_cast<double>(height) * ratio;
  // Truncation keeps every product below 2147483648 within the range.
  if (!(scaled_width < largest_side + 1) || !(scaled_height < largest_side + 1)) return {SizeCheck::oversized, 0, 0};
  const auto new_width = static_cast<std::uint32_t>(scaled_width);
  const auto new_height = static_cast<std::uint32_t>(scaled_height);
  if (new_width == 0 || new_height == 0) return {SizeCheck::empty, new_width, new_height};
  return {SizeCheck::fits, new_width, new_height};
}
