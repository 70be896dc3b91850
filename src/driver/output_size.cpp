#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "driver.h"

namespace {

constexpr double largest_side = 2147483647.0;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The white space that atof skips in the C locale, the only one the tool runs in.
bool is_space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

}  // namespace

double parse_ratio(const char* ratio_text) {
  const char* start = ratio_text;
  while (is_space(*start)) ++start;
  const char* end = start;
  if (*end == '+' || *end == '-') ++end;
  bool any_digit = false, nonzero_digit = false;
  const auto take_digits = [&] {
    for (; is_digit(*end); ++end) {
      any_digit = true;
      nonzero_digit = nonzero_digit || *end != '0';
    }
  };
  take_digits();
  if (*end == '.') {
    ++end;
    take_digits();
  }
  if (!any_digit) return 0;
  if (*end == 'e' || *end == 'E') {
    const char* exponent = end + 1;
    if (*exponent == '+' || *exponent == '-') ++exponent;
    if (is_digit(*exponent)) {
      end = exponent;
      while (is_digit(*end)) ++end;
    }
  }
  // strtod gets only the decimal digits, so it never takes a hexadecimal form
  // or an infinity's name, and it rounds exactly as atof always did.
  const double value = std::strtod(std::string(start, end).c_str(), nullptr);
  // A number that is not zero stays so even where it is too small for a
  // double: it is then refused for the empty output it gives, not as 0.
  if (value == 0 && nonzero_digit) return std::copysign(std::numeric_limits<double>::denorm_min(), value);
  return value;
}

OutputSize output_size(double ratio, std::uint32_t width, std::uint32_t height) {
  if (!(ratio > 0)) return {SizeCheck::ratio_not_positive, 0, 0};
  // An infinite ratio is a number too large for a double: its products are
  // infinite, or not a number on a side of 0, and both fail the test below.
  const double scaled_width = static_cast<double>(width) * ratio;
  const double scaled_height = static_cast<double>(height) * ratio;
  // Truncation keeps every product below 2147483648 within the range.
  if (!(scaled_width < largest_side + 1) || !(scaled_height < largest_side + 1)) return {SizeCheck::oversized, 0, 0};
  const auto new_width = static_cast<std::uint32_t>(scaled_width);
  const auto new_height = static_cast<std::uint32_t>(scaled_height);
  if (new_width == 0 || new_height == 0) return {SizeCheck::empty, new_width, new_height};
  return {SizeCheck::fits, new_width, new_height};
}
