// Where the library's bitmaps meet the engine. A bitmap stores the bottom
// of the picture first and each pixel's channels in the library's order
// (FI_RGBA_*); the resampler numbers scanlines as the bitmap does, so its
// grid starts at the bottom, and the engine puts the rows top first and the
// channels in the file's order as it writes them.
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

resample::SampleBlock sample_block(FIBITMAP* bitmap) {
  return {FreeImage_GetBits(bitmap), FreeImage_GetPitch(bitmap), FreeImage_GetWidth(bitmap),
          FreeImage_GetHeight(bitmap)};
}

tiff::SaveResult save_bitmap_resampled(FIBITMAP* source, std::uint32_t width, std::uint32_t height, const char* name) {
  return engine::save_resampled(resample::source_rows(sample_block(source)), bitmap_channel_order,
                                output_picture(source, width, height), name, common::usable_processors(),
                                common::CallWatch{});
}

}  // namespace tezmor::imageio
