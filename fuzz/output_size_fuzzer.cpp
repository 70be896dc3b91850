// The ratio text and the output size on any text and any source size: the
// ratio is the decimal number the text begins with, no conversion is
// undefined, and a size that fits is the truncated product with both sides
// from 1 to 2147483647.
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include "driver.h"
#include "fuzz_input.h"

using tezmor::driver::parse_ratio;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::SizeCheck;

namespace {

// What the C conversion reads of the text, cut where it leaves decimal
// notation: hexadecimal forms keep only their leading 0, and the names of
// infinity and not-a-number only their sign.
std::string decimal_part_of_c_reading(const std::string& text) {
  char* end = nullptr;
  std::strtod(text.c_str(), &end);
  const std::string read(text.c_str(), static_cast<std::size_t>(end - text.c_str()));
  return read.substr(0, read.find_first_not_of(" \t\n\v\f\r+-.0123456789eE"));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t width = input.u32(), height = input.u32();
  const std::string ratio_text(reinterpret_cast<const char*>(input.rest()), input.rest_size());
  const double ratio = parse_ratio(ratio_text.c_str());

  const std::string decimal_part = decimal_part_of_c_reading(ratio_text);
  errno = 0;
  double expected = std::strtod(decimal_part.c_str(), nullptr);
  if (expected == 0 && errno == ERANGE) expected = std::copysign(std::numeric_limits<double>::denorm_min(), expected);
  if (!(ratio == expected) || std::signbit(ratio) != std::signbit(expected)) std::abort();

  const OutputSize output = output_size(ratio, width, height);
  const bool usable_ratio = ratio > 0;
  if ((output.check == SizeCheck::ratio_not_positive) == usable_ratio) std::abort();
  if (!usable_ratio) return 0;
  const double scaled_width = std::floor(static_cast<double>(width) * ratio);
  const double scaled_height = std::floor(static_cast<double>(height) * ratio);
  // Not a number (0 x infinity) is no size either.
  const bool too_large = !(scaled_width <= 2147483647.0) || !(scaled_height <= 2147483647.0);
  if ((output.check == SizeCheck::oversized) != too_large) std::abort();
  if (too_large) return 0;
  if (output.width != scaled_width || output.height != scaled_height) std::abort();
  if ((output.check == SizeCheck::empty) != (output.width == 0 || output.height == 0)) std::abort();
  return 0;
}
