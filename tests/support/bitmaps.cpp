// Whole bitmaps through the resampler and the streamed writer, for the tests
// to hold the tool's files to: a bitmap stores the bottom of the picture
// first and each pixel's channels in the library's order, the writer takes
// rows top first with red, green, blue.
#include <algorithm>

#include "picture_limits.h"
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

void copy_bitmap_rows(void* context, unsigned, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                      std::size_t stride) {
  auto* bitmap = static_cast<FIBITMAP*>(context);
  const std::uint32_t height = FreeImage_GetHeight(bitmap);
  const bool colour = FreeImage_GetBPP(bitmap) == 24;
  for (std::uint32_t row = first; row < end; ++row) {
    std::uint8_t* file_row = rows + (row - first) * stride;
    std::copy_n(FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - row)), stride, file_row);
    if (colour) engine::to_file_channel_order(file_row, stride / 3, bitmap_channel_order);
  }
}

void copy_bitmap_columns(void* context, unsigned, std::uint32_t row, std::uint32_t first_column,
                         std::uint32_t end_column, std::uint8_t* bytes) {
  auto* bitmap = static_cast<FIBITMAP*>(context);
  const std::uint32_t height = FreeImage_GetHeight(bitmap);
  const bool colour = FreeImage_GetBPP(bitmap) == 24;
  const unsigned channels = colour ? 3 : 1;
  const BYTE* scanline = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - row));
  std::copy(scanline + std::size_t{first_column} * channels, scanline + std::size_t{end_column} * channels, bytes);
  if (colour) engine::to_file_channel_order(bytes, end_column - first_column, bitmap_channel_order);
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
  const resample::SampleBlock output = sample_block(destination);
  // The library computes the pitch in 32 bits; refuse any bitmap whose
  // scanlines could not hold the samples rather than write past them.
  if (!output.bits || output.pitch < static_cast<std::uint64_t>(new_width) * channels ||
      !resample::resample_fast(sample_block(source), output, channels,
                               resample::resampling_threads(new_width, new_height, channels),
                               resample::best_instruction_set())) {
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

tiff::RowProducer bitmap_rows(FIBITMAP* bitmap) { return {copy_bitmap_rows, bitmap, nullptr, copy_bitmap_columns, 1}; }

bool save_bitmap_streamed(FIBITMAP* bitmap, const char* name, unsigned threads) {
  tiff::TiffPicture picture;
  return picture_of_bitmap(bitmap, &picture) &&
         tiff::save_streamed(picture, name, threads, bitmap_rows(bitmap)) == tiff::SaveResult::written;
}

}  // namespace tezmor::imageio
