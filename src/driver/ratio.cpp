#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

#include "driver.h"

namespace tezmor::driver {

namespace {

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

}  // namespace tezmor::driver
