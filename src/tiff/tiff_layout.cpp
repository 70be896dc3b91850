// The tags of the imaging library's TIFF files. Its files come out of this
// same libtiff, so setting the same fields to the same values gives the same
// directory: libtiff orders the tags, picks their types and places their data.
#include <cstdarg>
#include <memory>

#include "tiff_writer.h"

namespace tezmor::tiff {

namespace {

int note_error(TIFF*, void* user_data, const char*, const char*, va_list) {
  static_cast<TiffErrors*>(user_data)->seen = true;
  return 1;  // handled: the process-wide handlers stay silent
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

// The library's conversion: rounded to the nearest whole dot per inch in
// double; the unrounded value would give another file.
double dots_per_inch(unsigned dots_per_metre) {
  return static_cast<std::uint32_t>(0.5 + 0.0254 * static_cast<double>(dots_per_metre));
}

}  // namespace

TIFF* open_tiff_for_writing(thandle_t handle, const TiffClientProcs& procs, bool big, TiffErrors* errors) {
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), note_error, errors);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
  // The name only ever appears in libtiff's messages, which go to `errors`.
  return TIFFClientOpenExt("output", big ? "w8l" : "wl", handle, procs.read, procs.write, procs.seek, procs.close,
                           procs.size, map_nothing, unmap_nothing, options.get());
}

std::uint32_t describe_picture(TIFF* tiff, const TiffPicture& picture) {
  const bool colour = picture.channels == 3;
  const std::uint16_t photometric = colour                 ? PHOTOMETRIC_RGB
                                    : picture.min_is_white ? PHOTOMETRIC_MINISWHITE
                                                           : PHOTOMETRIC_MINISBLACK;
  // Compression comes before the predictor, whose tag the codec brings.
  bool set = TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, picture.width) &&
             TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, picture.height) && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(picture.channels)) &&
             TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric) &&
             TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
             TIFFSetField(tiff, TIFFTAG_PREDICTOR, PREDICTOR_HORIZONTAL) &&
             TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
             TIFFSetField(tiff, TIFFTAG_FILLORDER, FILLORDER_MSB2LSB) &&
             TIFFSetField(tiff, TIFFTAG_ORIENTATION, ORIENTATION_TOPLEFT) &&
             TIFFSetField(tiff, TIFFTAG_SUBFILETYPE, 0) &&
             TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT) &&
             TIFFSetField(tiff, TIFFTAG_XRESOLUTION, dots_per_inch(picture.dots_per_metre_x)) &&
             TIFFSetField(tiff, TIFFTAG_YRESOLUTION, dots_per_inch(picture.dots_per_metre_y)) &&
             TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_INCH);
  if (!set) return 0;
  const std::uint32_t rows_per_strip = TIFFDefaultStripSize(tiff, static_cast<std::uint32_t>(-1));
  if (rows_per_strip == 0 || !TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows_per_strip)) return 0;
  return rows_per_strip;
}

}  // namespace tezmor::tiff
