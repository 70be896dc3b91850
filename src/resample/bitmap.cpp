// The bitmap interface: the output bitmap, its palette and resolution, and
// its samples from the fast path.
#include "imageio.h"
#include "resample.h"

namespace {

void write_grey_palette(FIBITMAP* destination, bool min_is_white) {
  RGBQUAD* palette = FreeImage_GetPalette(destination);
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<BYTE>(min_is_white ? 255 - i : i);
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = level;
  }
}

SampleBlock sample_block(FIBITMAP* bitmap) {
  return {FreeImage_GetBits(bitmap), FreeImage_GetPitch(bitmap), FreeImage_GetWidth(bitmap),
          FreeImage_GetHeight(bitmap)};
}

}  // namespace

FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height) {
  const unsigned depth = FreeImage_GetBPP(source);
  const unsigned channels = depth >> 3;
  if (new_width == 0 || new_height == 0 || new_width > 0x7FFFFFFFu || new_height > 0x7FFFFFFFu) return nullptr;

  FIBITMAP* destination =
      FreeImage_Allocate(static_cast<int>(new_width), static_cast<int>(new_height), static_cast<int>(depth), 0, 0, 0);
  if (!destination) return nullptr;
  const SampleBlock output = sample_block(destination);
  // The library computes the pitch in 32 bits; refuse any bitmap whose
  // scanlines could not hold the samples rather than write past them.
  if (!output.bits || output.pitch < static_cast<std::uint64_t>(new_width) * channels) {
    FreeImage_Unload(destination);
    return nullptr;
  }

  if (depth == 8) write_grey_palette(destination, is_min_is_white(source));
  resample_fast(sample_block(source), output, channels, resampling_threads(new_width, new_height, channels),
                best_instruction_set());
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
  return destination;
}
