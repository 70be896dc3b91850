// The tags of the imaging library's TIFF files. Its files come out of this
// same libtiff, so setting the same fields to the same values gives the same
// directory: libtiff orders the tags, picks their types and places their data.
#include "libtiff_client.h"
#include "tiff_writer.h"

namespace tezmor::tiff {

namespace {

// The library's conversion: rounded to the nearest whole dot per inch in
// double; the unrounded value would give another file.
double dots_per_inch(unsigned dots_per_metre) {
  return static_cast<std::uint32_t>(0.5 + 0.0254 * static_cast<double>(dots_per_metre));
}

}  // namespace

TIFF* open_tiff_for_writing(thandle_t handle, const TiffClientProcs& procs, bool big, TiffErrors* errors) {
  return lzw::open_libtiff_client("output", big ? "w8l" : "wl", handle, procs, &errors->seen);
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
