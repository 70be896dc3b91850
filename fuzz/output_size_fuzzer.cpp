// The ratio text and the output size on any text and any source size: no
// conversion is undefined, and a size that fits is the truncated product with
// both sides from 1 to 2147483647.
#include <cmath>
#include <cstdlib>
#include <string>

#include "driver.h"
#include "fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t width = input.u32(), height = input.u32();
  const std::string ratio_text(reinterpret_cast<const char*>(input.rest()), input.rest_size());
  const double ratio = parse_ratio(ratio_text.c_str());
  const OutputSize output = output_size(ratio, width, height);

  const bool usable_ratio = std::isfinite(ratio) && ratio > 0;
  if ((output.check == SizeCheck::ratio_not_positive) == usable_ratio) std::abort();
  if (!usable_ratio) return 0;
  const double scaled_width = std::floor(static_cast<double>(width) * ratio);
  const double scaled_height = std::floor(static_cast<double>(height) * ratio);
  const bool too_large = scaled_width > 2147483647.0 || scaled_height > 2147483647.0;
  if ((output.check == SizeCheck::oversized) != too_large) std::abort();
  if (too_large) return 0;
  if (output.width != scaled_width || output.height != scaled_height) std::abort();
  if ((output.check == SizeCheck::empty) != (output.width == 0 || output.height == 0)) std::abort();
  return 0;
}
