// The tool's side of the hand-over: whatever bytes the decoding child leaves
// in the block, the tool reads and writes only inside it, allocates nothing of
// the size the bytes claim, and a bitmap it accepts goes safely through the
// rest of the run.
#include <vector>

#include "driver.h"
#include "imageio.h"
#include "resample.h"
#include "test_support.h"

using tezmor::imageio::expand_palette;
using tezmor::imageio::release_image;
using tezmor::imageio::resample_bspline;
using tezmor::imageio::wrap_decoded_block;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::SizeCheck;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // A copy of exactly `size` bytes, so that a read past the block is a read
  // past an allocation.
  std::vector<BYTE> block(data, data + size);
  FIBITMAP* bitmap = wrap_decoded_block(block.data(), block.size());
  if (!bitmap) return 0;

  volatile unsigned seen = 0;
  const unsigned line_bytes = FreeImage_GetLine(bitmap);
  for (unsigned row = 0; row < FreeImage_GetHeight(bitmap); ++row) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(row));
    for (unsigned b = 0; b < line_bytes; ++b) seen = seen + line[b];
  }
  if (const RGBQUAD* palette = FreeImage_GetPalette(bitmap))
    for (unsigned i = 0; i < FreeImage_GetColorsUsed(bitmap); ++i) seen = seen + palette[i].rgbRed;

  const unsigned depth = FreeImage_GetBPP(bitmap);
  if (FreeImage_GetImageType(bitmap) == FIT_BITMAP && (depth == 8 || depth == 24)) {
    FIBITMAP* expanded = expand_palette(bitmap).bitmap;
    FIBITMAP* source = expanded ? expanded : bitmap;
    const OutputSize size = output_size(0.75, FreeImage_GetWidth(source), FreeImage_GetHeight(source));
    if (size.check == SizeCheck::fits) release_image(resample_bspline(source, size.width, size.height));
    release_image(expanded);
  }
  release_image(bitmap);
  return 0;
}
