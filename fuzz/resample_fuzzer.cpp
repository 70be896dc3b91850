// The resampler on arbitrary small bitmaps and ratios: the result has the
// asked size, the source's depth, resolution and grey palette, and the bytes
// of the plain scalar statement of the arithmetic; and so has the row kernel,
// asked for the scanlines in pieces that the input chooses, in any order,
// laid out top first.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include "driver.h"
#include "fuzz_input.h"
#include "imageio.h"
#include "resample.h"
#include "test_support.h"

using tezmor::imageio::resample_bspline;
using tezmor::resample::best_instruction_set;
using tezmor::resample::InstructionSet;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::plan_resample;
using tezmor::resample::release_resample_plan;
using tezmor::resample::resample_rows;
using tezmor::resample::resample_scalar;
using tezmor::resample::resample_workspace_bytes;
using tezmor::resample::ResamplePlan;
using tezmor::resample::SizeCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t width = input.size_up_to(48), height = input.size_up_to(48);
  const std::uint8_t mode = input.byte();
  const unsigned depth = mode & 1 ? 24 : 8, channels = depth / 8;
  // Ratios from 1/256 to 16 in steps of 1/256.
  const double ratio = (((input.byte() << 8 | input.byte()) & 0x0FFF) + 1) / 256.0;
  const OutputSize output = output_size(ratio, width, height);
  // Kept small, so that each run is quick and the engine tries many shapes.
  if (output.check != SizeCheck::fits || std::uint64_t{output.width} * output.height > 96 * 96) return 0;

  FIBITMAP* source = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(depth));
  if (!source) return 0;
  const bool min_is_white = depth == 8 && (mode & 2);
  if (depth == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(source);
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(min_is_white ? 255 - i : i);
  }
  FreeImage_SetDotsPerMeterX(source, input.u32());
  FreeImage_SetDotsPerMeterY(source, input.u32());
  for (std::uint32_t row = 0; row < height; ++row) {
    BYTE* line = FreeImage_GetScanLine(source, static_cast<int>(row));
    for (std::uint32_t b = 0; b < width * channels; ++b) line[b] = input.byte();
  }

  FIBITMAP* result = resample_bspline(source, output.width, output.height);
  if (!result) std::abort();
  if (FreeImage_GetWidth(result) != output.width || FreeImage_GetHeight(result) != output.height ||
      FreeImage_GetBPP(result) != depth || FreeImage_GetImageType(result) != FIT_BITMAP)
    std::abort();
  if (FreeImage_GetDotsPerMeterX(result) != FreeImage_GetDotsPerMeterX(source) ||
      FreeImage_GetDotsPerMeterY(result) != FreeImage_GetDotsPerMeterY(source))
    std::abort();
  if (depth == 8 && FreeImage_GetColorType(result) != (min_is_white ? FIC_MINISWHITE : FIC_MINISBLACK)) std::abort();

  // The reference on the picture's rows top first: a bitmap's scanline 0 is
  // its bottom row.
  const std::size_t source_row_bytes = std::size_t{width} * channels;
  std::vector<std::uint8_t> top_first_source(source_row_bytes * height);
  for (std::uint32_t row = 0; row < height; ++row)
    std::memcpy(&top_first_source[row * source_row_bytes],
                FreeImage_GetScanLine(source, static_cast<int>(height - 1 - row)), source_row_bytes);
  const std::size_t expected_pitch = static_cast<std::size_t>(output.width) * channels;
  std::vector<std::uint8_t> expected(expected_pitch * output.height);
  resample_scalar({top_first_source.data(), source_row_bytes, width, height},
                  {expected.data(), expected_pitch, output.width, output.height}, channels);
  for (std::uint32_t row = 0; row < output.height; ++row)
    if (std::memcmp(FreeImage_GetScanLine(result, static_cast<int>(output.height - 1 - row)),
                    &expected[row * expected_pitch], expected_pitch) != 0)
      std::abort();
  FreeImage_Unload(result);

  // The row kernel: pieces of 1 to 16 rows, each computed into its place,
  // taken in an order the input chooses, with either instruction set where
  // both are available.
  const InstructionSet set = input.byte() & 1 ? best_instruction_set() : InstructionSet::baseline;
  ResamplePlan* plan = plan_resample({top_first_source.data(), source_row_bytes, width, height}, output.width,
                                     output.height, channels, set);
  if (!plan) std::abort();
  const tezmor::resample::AlignedMemory workspace = tezmor::resample::new_workspace(*plan);
  if (!workspace) std::abort();
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
  for (std::uint32_t first = 0; first < output.height;) {
    const std::uint32_t end = std::min(output.height, first + 1 + input.byte() % 16);
    pieces.emplace_back(first, end);
    first = end;
  }
  for (std::size_t p = 1; p < pieces.size(); ++p) std::swap(pieces[p], pieces[input.byte() % (p + 1)]);
  std::vector<std::uint8_t> rows(expected.size());
  for (const auto& [first, end] : pieces)
    resample_rows(*plan, first, end, rows.data() + first * expected_pitch, static_cast<std::ptrdiff_t>(expected_pitch),
                  workspace.get());
  if (rows != expected) std::abort();
  release_resample_plan(plan);
  FreeImage_Unload(source);
  return 0;
}
