// tezmor's LZW codec against libtiff's on the fuzzer's bytes as one strip:
// the first bytes choose the samples per pixel, the predictor, the row's
// width and how often the rest repeats (each time shifted by its count, or
// not), so that short inputs still make strips that fill the table and meet
// its checkpoints. The encoders last from input to input, as a worker's do.
// Each codec then takes the same strip again in pieces of sizes drawn from
// the input, mid-pixel and mid-row, which must give the same bytes.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

#include "fuzz_input.h"
#include "lzw_encoder.h"

using tezmor::lzw::LzwCodec;
using tezmor::lzw::LzwSink;
using tezmor::lzw::LzwStripEncoder;
using tezmor::lzw::StripRows;

namespace {

// Strips up to this size keep an input's run short under the sanitizers.
constexpr std::size_t largest_strip = 256 * 1024;

bool append(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  out->insert(out->end(), bytes, bytes + count);
  return true;
}

// The strip in pieces of 0 to `largest` bytes.
std::vector<std::uint8_t> in_pieces(LzwStripEncoder& encoder, const StripRows& strip, std::minstd_rand& random,
                                    std::size_t largest) {
  std::vector<std::uint8_t> out;
  if (!encoder.start({strip.row_bytes, strip.rows, strip.samples_per_pixel, strip.predictor}, LzwSink{append, &out}))
    std::abort();
  const std::size_t size = strip.row_bytes * strip.rows;
  for (std::size_t at = 0; at < size;) {
    const std::size_t count = std::min<std::size_t>(random() % (largest + 1), size - at);
    if (!encoder.add(strip.bytes + at, count)) std::abort();
    at += count;
  }
  if (encoder.finish() != out.size()) std::abort();
  return out;
}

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
  // Pieces mostly small, sometimes across the codec's blocks.
  std::minstd_rand random(static_cast<std::uint32_t>(size * 2654435761u + mode));
  const std::size_t largest = mode & 32 ? 9000 : 1 + mode / 64 * 7;
  if (in_pieces(tezmor, strip, random, largest) != theirs || in_pieces(libtiff, strip, random, largest) != theirs)
    std::abort();
  return 0;
}
