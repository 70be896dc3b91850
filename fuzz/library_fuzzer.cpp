// The C library's tezmor_resample on arbitrary small pictures held top
// first, with padded strides, on a few threads: its rows are those of the
// plain scalar statement of the arithmetic, and the padding of its output
// is never written. tezmor_output_size agrees with the tool's
// output size.
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz_input.h"
#include "resample.h"
#include "test_support.h"
#include "tezmor/tezmor.h"

using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::resample_scalar;
using tezmor::resample::SizeCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t width = input.size_up_to(40), height = input.size_up_to(40);
  const std::uint8_t mode = input.byte();
  const unsigned channels = mode & 1 ? 3 : 1;
  const unsigned threads = (mode >> 1) % 4;  // 0: as many as the process may use
  const std::size_t source_padding = input.byte() % 8, output_padding = input.byte() % 8;
  // Ratios from 1/256 to 16 in steps of 1/256.
  const double ratio = (((input.byte() << 8 | input.byte()) & 0x0FFF) + 1) / 256.0;
  std::uint32_t out_width = 0, out_height = 0;
  const int sized = tezmor_output_size(width, height, ratio, &out_width, &out_height);
  const OutputSize tool = output_size(ratio, width, height);
  if ((sized == TEZMOR_OK) != (tool.check == SizeCheck::fits) || out_width != tool.width || out_height != tool.height)
    std::abort();
  if (sized != TEZMOR_OK || std::uint64_t{out_width} * out_height > 96 * 96) return 0;

  const std::size_t row_bytes = std::size_t{width} * channels, source_stride = row_bytes + source_padding;
  std::vector<std::uint8_t> source(source_stride * height);
  for (std::uint8_t& sample : source) sample = input.byte();
  const std::size_t out_row_bytes = std::size_t{out_width} * channels;
  std::vector<std::uint8_t> expected(out_row_bytes * out_height);
  resample_scalar({source.data(), source_stride, width, height},
                  {expected.data(), out_row_bytes, out_width, out_height}, channels);

  const std::size_t output_stride = out_row_bytes + output_padding;
  std::vector<std::uint8_t> output(output_stride * out_height, 0xA5);
  if (tezmor_resample(source.data(), width, height, source_stride, channels, output.data(), out_width, out_height,
                      output_stride, threads) != TEZMOR_OK)
    std::abort();
  for (std::uint32_t t = 0; t < out_height; ++t) {
    const std::uint8_t* row = &output[t * output_stride];
    if (std::memcmp(row, &expected[t * out_row_bytes], out_row_bytes) != 0) std::abort();
    for (std::size_t b = out_row_bytes; b < output_stride; ++b)
      if (row[b] != 0xA5) std::abort();
  }
  return 0;
}
