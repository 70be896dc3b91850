// tezmor's LZW codec against libtiff's on the fuzzer's bytes as one strip:
// the first bytes choose the samples per pixel, the predictor, the row's
// width and how often the rest repeats (each time shifted by its count, or
// not), so that short inputs still make strips that fill the table and meet
// its checkpoints. The encoders last from input to input, as a worker's do.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "fuzz_input.h"
#include "lzw_encoder.h"

namespace {

// Strips up to this size keep an input's run short under the sanitizers.
constexpr std::size_t largest_strip = 256 * 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static LzwStripEncoder tezmor, libtiff(LzwCodec::libtiff);
  FuzzInput input(data, size);
  const std::uint8_t mode = input.byte();
  const unsigned samples = 1 + mode % 4;
  const bool predictor = mode & 4, shifted = mode & 8;
  const std::size_t pixels = input.size_up_to(255) * (mode & 16 ? 16 : 1);
  const unsigned repeats = input.size_up_to(32);
  const std::size_t row_bytes = pixels * samples;

  std::vector<std::uint8_t> bytes;
  for (unsigned k = 0; k < repeats && bytes.size() < largest_strip; ++k)
    for (std::size_t i = 0; i < input.rest_size() && bytes.size() < largest_strip; ++i)
      bytes.push_back(static_cast<std::uint8_t>(input.rest()[i] + (shifted ? k : 0)));
  // Whole rows, at least one: a short input's row is padded with zeros.
  const std::size_t rows = std::max<std::size_t>(1, bytes.size() / row_bytes);
  bytes.resize(rows * row_bytes);

  const StripRows strip{bytes.data(), row_bytes, static_cast<std::uint32_t>(rows), samples, predictor};
  std::vector<std::uint8_t> ours, theirs;
  if (tezmor.encode(strip, &ours) == 0 || libtiff.encode(strip, &theirs) == 0 || ours != theirs) std::abort();
  return 0;
}
