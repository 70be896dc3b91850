// The TIFF decoder's rows as they are decoded. The imaging library's TIFF
// plugin reads a picture in strips with libtiff's TIFFReadEncodedStrip, into
// a buffer of its own, and copies each strip's rows into its bitmap, through
// the dynamic linker: the definition here, in the tool's own executable (and
// exported from it), is the one it calls. In the decoding child, where the
// tool asked for rows, each strip's rows are published as the strip is
// decoded (see decoded_rows.h), colour in the file's red, green, blue, as
// the tool takes them. Every other call goes straight to libtiff.
//
// Only the plainest pictures are published: one 8-bit grey or colour plane
// in strips from the top, of the first directory, with no extra samples and
// not compressed as JPEG (whose colour the library may convert through
// libtiff's RGBA reader, which reads strips through this same function).
#include <dlfcn.h>
#include <tiffio.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "FreeImage.h"
#include "decoded_rows.h"

namespace {

using ReadEncodedStrip = tmsize_t (*)(TIFF*, uint32_t, void*, tmsize_t);

ReadEncodedStrip next_read_encoded_strip() {
  static const auto found = reinterpret_cast<ReadEncodedStrip>(dlsym(RTLD_NEXT, "TIFFReadEncodedStrip"));
  return found;
}

// The rows being published: from one TIFF, strip after strip.
struct Publishing {
  TIFF* tiff = nullptr;
  tezmor::imageio::RowPublisher* publisher = nullptr;
  tezmor::imageio::RowShape shape{};
  unsigned channels = 0;
  std::uint32_t rows_per_strip = 0, next_strip = 0;
  bool tried = false;  // once a TIFF has been looked at, no other is
} publishing;

// The library's dots per metre from a resolution in its unit: centimetres,
// or inches (for no unit as well); 300 per inch where none is stated. One
// that no count can hold (a file may state anything) is 0, which at worst
// only differs from the bitmap's.
std::uint32_t dots_per_metre(TIFF* tiff, ttag_t tag, std::uint16_t unit) {
  float resolution = 300;
  if (!TIFFGetField(tiff, tag, &resolution)) resolution = 300;
  const double dots = unit == RESUNIT_CENTIMETER ? resolution * 100.0 + 0.5 : resolution / 0.0254 + 0.5;
  return dots >= 0 && dots < 4294967296.0 ? static_cast<std::uint32_t>(dots) : 0;
}

// Starts publishing where the picture is a plain one (see above).
void start(TIFF* tiff) {
  std::uint32_t width = 0, height = 0, rows_per_strip = 0;
  std::uint16_t bits = 0, samples = 0, photometric = 0, planar = 0, format = 0, compression = 0, unit = 0;
  std::uint16_t orientation = ORIENTATION_TOPLEFT, extra_count = 0;
  std::uint16_t* extra = nullptr;
  if (TIFFIsTiled(tiff) || TIFFCurrentDirectory(tiff) != 0 || !TIFFGetField(tiff, TIFFTAG_IMAGEWIDTH, &width) ||
      !TIFFGetField(tiff, TIFFTAG_IMAGELENGTH, &height) || !TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_BITSPERSAMPLE, &bits) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLESPERPIXEL, &samples) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_PLANARCONFIG, &planar) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_SAMPLEFORMAT, &format) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_COMPRESSION, &compression) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_ROWSPERSTRIP, &rows_per_strip) ||
      !TIFFGetFieldDefaulted(tiff, TIFFTAG_RESOLUTIONUNIT, &unit))
    return;
  TIFFGetField(tiff, TIFFTAG_ORIENTATION, &orientation);
  TIFFGetField(tiff, TIFFTAG_EXTRASAMPLES, &extra_count, &extra);
  const bool grey = photometric == PHOTOMETRIC_MINISBLACK && samples == 1;
  const bool colour = photometric == PHOTOMETRIC_RGB && samples == 3;
  if ((!grey && !colour) || bits != 8 || planar != PLANARCONFIG_CONTIG || format != SAMPLEFORMAT_UINT ||
      compression == COMPRESSION_JPEG || compression == COMPRESSION_OJPEG || orientation != ORIENTATION_TOPLEFT ||
      extra_count != 0 || width == 0 || height == 0 || rows_per_strip == 0)
    return;
  const unsigned channels = colour ? 3 : 1;
  const std::uint32_t pitch = tezmor::imageio::bitmap_pitch(width, channels);
  if (pitch == 0 || static_cast<std::uint64_t>(TIFFScanlineSize(tiff)) != std::uint64_t{width} * channels) return;
  const tezmor::imageio::RowShape shape{width,
                                        height,
                                        channels * 8,
                                        pitch,
                                        dots_per_metre(tiff, TIFFTAG_XRESOLUTION, unit),
                                        dots_per_metre(tiff, TIFFTAG_YRESOLUTION, unit),
                                        tezmor::imageio::rgb_as_decoded};
  tezmor::imageio::RowPublisher* publisher = tezmor::imageio::start_publishing(shape, FIF_TIFF);
  if (!publisher) return;
  publishing.tiff = tiff;
  publishing.publisher = publisher;
  publishing.shape = shape;
  publishing.channels = channels;
  publishing.rows_per_strip = rows_per_strip;
}

// Publishes the rows of strip `strip`, decoded into `bytes` (`count` of
// them); a strip out of turn, or one cut short, gives the rows up.
void publish(std::uint32_t strip, const unsigned char* bytes, tmsize_t count) {
  const tezmor::imageio::RowShape& shape = publishing.shape;
  const std::uint32_t first = strip * publishing.rows_per_strip;
  const std::uint32_t rows =
      first < shape.height ? std::min(publishing.rows_per_strip, shape.height - first) : std::uint32_t{0};
  const std::size_t row_bytes = std::size_t{shape.width} * publishing.channels;
  if (strip != publishing.next_strip || rows == 0 || count < 0 ||
      static_cast<std::uint64_t>(count) < std::uint64_t{rows} * row_bytes) {
    tezmor::imageio::give_up_rows(publishing.publisher);
    publishing.publisher = nullptr;
    return;
  }
  ++publishing.next_strip;
  for (std::uint32_t k = 0; k < rows && publishing.publisher; ++k) {
    if (!tezmor::imageio::publish_row(publishing.publisher, first + k, bytes + std::size_t{k} * row_bytes, row_bytes))
      publishing.publisher = nullptr;
  }
}

}  // namespace

extern "C" {

tmsize_t TIFFReadEncodedStrip(TIFF* tiff, uint32_t strip, void* buffer, tmsize_t size) {
  const ReadEncodedStrip read = next_read_encoded_strip();
  if (!tezmor::imageio::row_publisher() || !buffer) return read(tiff, strip, buffer, size);
  if (!publishing.tried) {
    publishing.tried = true;
    if (strip == 0) start(tiff);
  }
  if (publishing.tiff != tiff || !publishing.publisher) return read(tiff, strip, buffer, size);
  const tmsize_t count = read(tiff, strip, buffer, size);
  publish(strip, static_cast<const unsigned char*>(buffer), count);
  return count;
}

}  // extern "C"
