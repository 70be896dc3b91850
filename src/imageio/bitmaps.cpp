// Where the library's bitmaps meet the engine, and the one place where their
// order is turned into the engine's: a bitmap stores the bottom of the
// picture first and each pixel's channels in the library's order
// (FI_RGBA_*), the engine holds pictures top first, red, green, blue. The
// rows are read from the last scanline up (a negative pitch, no copy), the
// channels named by bitmap_channel_order for the engine to turn as it
// writes.
#include "imageio.h"

namespace tezmor::imageio {

namespace {

// The file describes the result: the source's channels and dots per metre,
// and for 8 bits the grey palette, inverted for a min-is-white source.
tiff::TiffPicture output_picture(FIBITMAP* source, std::uint32_t width, std::uint32_t height) {
  const unsigned channels = FreeImage_GetBPP(source) >> 3;
  return {width,
          height,
          channels,
          channels == 1 && is_min_is_white(source),
          FreeImage_GetDotsPerMeterX(source),
          FreeImage_GetDotsPerMeterY(source)};
}

}  // namespace

resample::SourceRows top_first_rows(FIBITMAP* bitmap) {
  const auto pitch = static_cast<std::ptrdiff_t>(FreeImage_GetPitch(bitmap));
  const std::uint32_t height = FreeImage_GetHeight(bitmap);
  return {FreeImage_GetBits(bitmap) + (static_cast<std::ptrdiff_t>(height) - 1) * pitch, -pitch,
          FreeImage_GetWidth(bitmap), height};
}

engine::SaveStatus save_bitmap_resampled(FIBITMAP* source, std::uint32_t width, std::uint32_t height,
                                         const char* name) {
  return engine::save_resampled(top_first_rows(source), bitmap_channel_order, output_picture(source, width, height),
                                name, common::usable_processors(), common::CallWatch{});
}

}  // namespace tezmor::imageio
