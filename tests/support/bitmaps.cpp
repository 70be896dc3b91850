// Whole bitmaps through the resampler and the streamed writer, for the tests
// to hold the tool's files to: a bitmap stores the bottom of the picture
// first and each pixel's channels in the library's order, the writer takes
// rows top first with red, green, blue.
#include <algorithm>

#include "picture_limits.h"
#include "plan.h"
#include "test_support.h"

namespace tezmor::imageio {

namespace {

void write_grey_palette(FIBITMAP* destination, bool min_is_white) {
  RGBQUAD* palette = FreeImage_GetPalette(destination);
  for (int i = 0; i < 256; ++i) {
    const auto level = static_cast<BYTE>(min_is_white ? 255 - i : i);
    palette[i].rgbBlue = palette[i].rgbGreen = palette[i].rgbRed = level;
  }
}

}  // namespace

FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height) {
  const unsigned depth = FreeImage_GetBPP(source);
  const unsigned channels = depth >> 3;
  if (new_width == 0 || new_height == 0 || new_width > common::largest_side || new_height > common::largest_side)
    return nullptr;

  FIBITMAP* destination =
      FreeImage_Allocate(static_cast<int>(new_width), static_cast<int>(new_height), static_cast<int>(depth), 0, 0, 0);
  if (!destination) return nullptr;
  const resample::SourceRows output = top_first_rows(destination);
  // The library computes the pitch in 32 bits; refuse any bitmap whose
  // scanlines could not hold the samples rather than write past them.
  if (!FreeImage_GetBits(destination) || FreeImage_GetPitch(destination) < std::uint64_t{new_width} * channels ||
      resample::resample_on_workers(top_first_rows(source), const_cast<std::uint8_t*>(output.first), output.pitch,
                                    new_width, new_height, channels,
                                    resample::resampling_threads(new_width, new_height, channels),
                                    resample::best_instruction_set(), common::CallWatch{})
              .workers == 0) {
    FreeImage_Unload(destination);
    return nullptr;
  }
  if (depth == 8) write_grey_palette(destination, is_min_is_white(source));
  FreeImage_SetDotsPerMeterX(destination, FreeImage_GetDotsPerMeterX(source));
  FreeImage_SetDotsPerMeterY(destination, FreeImage_GetDotsPerMeterY(source));
  return destination;
}

bool picture_of_bitmap(FIBITMAP* bitmap, tiff::TiffPicture* picture) {
  if (!bitmap || FreeImage_GetImageType(bitmap) != FIT_BITMAP) return false;
  const unsigned depth = FreeImage_GetBPP(bitmap);
  const bool min_is_white = is_min_is_white(bitmap);
  const bool grey = depth == 8 && (FreeImage_GetColorType(bitmap) == FIC_MINISBLACK || min_is_white);
  if (!grey && depth != 24) return false;
  *picture = {FreeImage_GetWidth(bitmap),         FreeImage_GetHeight(bitmap),       depth / 8, min_is_white,
              FreeImage_GetDotsPerMeterX(bitmap), FreeImage_GetDotsPerMeterY(bitmap)};
  return true;
}

engine::RowsInMemory bitmap_rows(FIBITMAP* bitmap) {
  const auto pitch = static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap));
  return {FreeImage_GetBits(bitmap) + (static_cast<std::ptrdiff_t>(FreeImage_GetHeight(bitmap)) - 1) * pitch, -pitch,
          FreeImage_GetBPP(bitmap) / 8, bitmap_channel_order};
}

bool save_bitmap_streamed(FIBITMAP* bitmap, const char* name, unsigned threads) {
  tiff::TiffPicture picture;
  if (!picture_of_bitmap(bitmap, &picture)) return false;
  const engine::RowsInMemory rows = bitmap_rows(bitmap);
  return engine::save_rows(rows, picture, name, threads, common::CallWatch{}) == engine::SaveStatus::written;
}

}  // namespace tezmor::imageio
