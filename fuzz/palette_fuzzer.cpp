// Palette expansion on arbitrary palettes and indices: each pixel of the
// result is its entry's colour, in an 8-bit result exactly when every entry
// is grey, and only palettised 8-bit sources are expanded.
#include <cstdlib>

#include "fuzz_input.h"
#include "imageio.h"

using tezmor::imageio::expand_palette;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzInput input(data, size);
  const std::uint32_t width = input.size_up_to(40), height = input.size_up_to(40);
  const std::uint8_t mode = input.byte();
  FIBITMAP* source = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), 8);
  if (!source) return 0;
  RGBQUAD* palette = FreeImage_GetPalette(source);
  for (int i = 0; i < 256; ++i) {
    const BYTE red = input.byte();
    // Mostly grey palettes unless the mode asks for colour, so both kinds come up.
    palette[i].rgbRed = red;
    palette[i].rgbGreen = mode & 1 ? input.byte() : red;
    palette[i].rgbBlue = mode & 1 ? input.byte() : red;
  }
  for (std::uint32_t row = 0; row < height; ++row) {
    BYTE* line = FreeImage_GetScanLine(source, static_cast<int>(row));
    for (std::uint32_t column = 0; column < width; ++column) line[column] = input.byte();
  }

  const tezmor::imageio::ExpandedPalette expansion = expand_palette(source);
  if (expansion.outcome == tezmor::imageio::Expansion::no_memory) std::abort();
  FIBITMAP* expanded = expansion.bitmap;
  if ((expanded != nullptr) != (FreeImage_GetColorType(source) == FIC_PALETTE)) std::abort();
  if (expanded) {
    const bool grey = FreeImage_GetBPP(expanded) == 8;
    for (std::uint32_t row = 0; row < height; ++row) {
      const BYTE* indices = FreeImage_GetScanLine(source, static_cast<int>(row));
      const BYTE* out = FreeImage_GetScanLine(expanded, static_cast<int>(row));
      for (std::uint32_t column = 0; column < width; ++column) {
        const RGBQUAD& entry = palette[indices[column]];
        if (grey ? out[column] != entry.rgbRed || entry.rgbRed != entry.rgbGreen || entry.rgbRed != entry.rgbBlue
                 : out[3 * column + FI_RGBA_RED] != entry.rgbRed || out[3 * column + FI_RGBA_GREEN] != entry.rgbGreen ||
                       out[3 * column + FI_RGBA_BLUE] != entry.rgbBlue)
          std::abort();
      }
    }
    FreeImage_Unload(expanded);
  }
  FreeImage_Unload(source);
  return 0;
}
