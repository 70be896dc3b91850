// The limits every room holds pictures to, whichever way they come in.
#pragma once

#include <cstdint>

namespace tezmor::common {

// The largest side of a picture, input or output, in pixels: the imaging
// library and the TIFF files count in 32-bit signed integers.
inline constexpr std::uint32_t largest_side = 2147483647;

}  // namespace tezmor::common
