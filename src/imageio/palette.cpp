#include <cstddef>

#include "imageio.h"

namespace tezmor::imageio {

namespace {

bool every_entry_grey(const RGBQUAD* palette, unsigned entries) {
  for (unsigned i = 0; i < entries; ++i)
    if (palette[i].rgbRed != palette[i].rgbGreen || palette[i].rgbRed != palette[i].rgbBlue) return false;
  return true;
}

}  // namespace

bool is_min_is_white(FIBITMAP* bitmap) {
  const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  if (FreeImage_GetBPP(bitmap) != 8 || FreeImage_GetColorsUsed(bitmap) != 256 || !palette) return false;
  for (unsigned i = 0; i < 256; ++i) {
    const auto level = static_cast<BYTE>(255 - i);
    if (palette[i].rgbRed != level || palette[i].rgbGreen != level || palette[i].rgbBlue != level) return false;
  }
  return true;
}

ExpandedPalette expand_palette(FIBITMAP* source) {
  // The plain ramp (each entry i grey i) and the full reversed one are grey
  // levels already.
  if (FreeImage_GetBPP(source) != 8 || FreeImage_GetColorType(source) == FIC_MINISBLACK || is_min_is_white(source))
    return {Expansion::unneeded, nullptr};
  const RGBQUAD* palette = FreeImage_GetPalette(source);
  const unsigned entries = FreeImage_GetColorsUsed(source);
  if (!palette || entries == 0) return {Expansion::unneeded, nullptr};

  const bool grey = every_entry_grey(palette, entries);
  const unsigned width = FreeImage_GetWidth(source);
  const unsigned height = FreeImage_GetHeight(source);
  FIBITMAP* expanded = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), grey ? 8 : 24, 0, 0, 0);
  if (!expanded) return {Expansion::no_memory, nullptr};
  if (grey) {
    RGBQUAD* ramp = FreeImage_GetPalette(expanded);
    for (int i = 0; i < 256; ++i) ramp[i].rgbRed = ramp[i].rgbGreen = ramp[i].rgbBlue = static_cast<BYTE>(i);
  }

  // An index past the palette's last entry has no colour of its own; such a
  // pixel takes black, as the library shows it.
  const RGBQUAD black = {0, 0, 0, 0};
  for (unsigned row = 0; row < height; ++row) {
    const BYTE* indices = FreeImage_GetScanLine(source, static_cast<int>(row));
    BYTE* out = FreeImage_GetScanLine(expanded, static_cast<int>(row));
    for (unsigned column = 0; column < width; ++column) {
      const RGBQUAD& entry = indices[column] < entries ? palette[indices[column]] : black;
      if (grey) {
        out[column] = entry.rgbRed;
      } else {
        BYTE* pixel = out + static_cast<std::size_t>(column) * 3;
        pixel[FI_RGBA_RED] = entry.rgbRed;
        pixel[FI_RGBA_GREEN] = entry.rgbGreen;
        pixel[FI_RGBA_BLUE] = entry.rgbBlue;
      }
    }
  }
  FreeImage_SetDotsPerMeterX(expanded, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(expanded, FreeImage_GetDotsPerMeterY(source));
  return {Expansion::expanded, expanded};
}

}  // namespace tezmor::imageio
