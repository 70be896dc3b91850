// The JPEG decoder's rows as they are decoded. The imaging library's JPEG
// plugin reads a picture a scanline at a time with libjpeg's
// jpeg_read_scanlines, into the bitmap's own scanlines, through the dynamic
// linker: the definitions here, in the tool's own executable (and exported
// from it), are the ones it calls. In the decoding child, where the tool
// asked for rows, each scanline is published as it lands (see
// decoded_rows.h), colour in libjpeg's red, green, blue: the plugin turns
// them into its bitmaps' order itself, in a pass over the whole bitmap once
// the last scanline is read, too late to wait for, and the tool takes them
// as they are. Every other call goes straight to libjpeg.
//
// The decompressor's fields are read through libjpeg's own header, for the
// decompressors whose creation said they are of that header's version and
// size; libjpeg's functions are found with dlsym, so that the tool links no
// libjpeg of its own.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>

// libjpeg's header needs the declarations of stdio.h first.
#include <jpeglib.h>

#include "FreeImage.h"
#include "decoded_rows.h"

namespace {

template <typename Function>
bool find_next(Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  return function != nullptr;
}

struct Libjpeg {
  void (*create_decompress)(j_decompress_ptr, int, std::size_t);
  JDIMENSION (*read_scanlines)(j_decompress_ptr, JSAMPARRAY, JDIMENSION);
};

const Libjpeg& libjpeg() {
  static const Libjpeg found = [] {
    Libjpeg j{};
    find_next(j.create_decompress, "jpeg_CreateDecompress");
    find_next(j.read_scanlines, "jpeg_read_scanlines");
    return j;
  }();
  return found;
}

// The picture's own decompressor, the first made in the child, where this
// header describes its fields; a thumbnail inside the file, decoded before
// the picture's rows, has one of its own made later. The rows being
// published from it follow.
j_decompress_ptr known_decompressor = nullptr;
bool decompressor_made = false;

struct Publishing {
  j_decompress_ptr decompressor = nullptr;
  tezmor::imageio::RowPublisher* publisher = nullptr;
  tezmor::imageio::RowShape shape{};
  unsigned channels = 0;
  JSAMPROW top = nullptr;  // the top row's scanline, the first read
} publishing;

// The bitmap's dots per metre, as the library sets them from the picture's
// density: per inch (1) or per centimetre (2); none stated, its default.
std::uint32_t dots_per_metre(UINT8 unit, UINT16 density) {
  if (unit == 1) return static_cast<std::uint32_t>(density / 0.0254 + 0.5);
  if (unit == 2) return std::uint32_t{density} * 100;
  return tezmor::imageio::default_dots_per_metre;
}

// Starts publishing a decompressor's rows where they are plain 8-bit grey or
// colour, read from the top with no scaling: the bitmap's scanlines are then
// its rows, a pitch of the library's bitmaps apart from the bottom up.
void start(j_decompress_ptr decompressor, JSAMPROW first_row) {
  const bool grey = decompressor->out_color_space == JCS_GRAYSCALE && decompressor->output_components == 1;
  const bool colour = decompressor->out_color_space == JCS_RGB && decompressor->output_components == 3;
  if ((!grey && !colour) || decompressor->output_scanline != 0 || decompressor->output_width == 0 ||
      decompressor->output_height == 0 || decompressor->quantize_colors || decompressor->buffered_image)
    return;
  const unsigned channels = colour ? 3 : 1;
  const std::uint32_t pitch = tezmor::imageio::bitmap_pitch(decompressor->output_width, channels);
  if (pitch == 0) return;
  const tezmor::imageio::RowShape shape{decompressor->output_width,
                                        decompressor->output_height,
                                        channels * 8,
                                        pitch,
                                        dots_per_metre(decompressor->density_unit, decompressor->X_density),
                                        dots_per_metre(decompressor->density_unit, decompressor->Y_density),
                                        tezmor::imageio::rgb_as_decoded};
  tezmor::imageio::RowPublisher* publisher = tezmor::imageio::start_publishing(shape, FIF_JPEG);
  if (!publisher) return;
  publishing.decompressor = decompressor;
  publishing.publisher = publisher;
  publishing.shape = shape;
  publishing.channels = channels;
  publishing.top = first_row;
}

// Publishes the rows just read into `rows`, each where the bitmap's
// scanlines would put it; rows anywhere else give the rows up.
void publish(JSAMPARRAY rows, std::uint32_t first, JDIMENSION count) {
  const tezmor::imageio::RowShape& shape = publishing.shape;
  const std::size_t row_bytes = std::size_t{shape.width} * publishing.channels;
  for (JDIMENSION k = 0; k < count && publishing.publisher; ++k) {
    const std::uint32_t from_top = first + k;
    if (rows[k] != publishing.top - static_cast<std::ptrdiff_t>(from_top) * shape.pitch) {
      tezmor::imageio::give_up_rows(publishing.publisher);
      publishing.publisher = nullptr;
    } else if (!tezmor::imageio::publish_row(publishing.publisher, from_top, rows[k], row_bytes)) {
      publishing.publisher = nullptr;
    }
  }
}

}  // namespace

extern "C" {

void jpeg_CreateDecompress(j_decompress_ptr decompressor, int version, std::size_t size) {
  libjpeg().create_decompress(decompressor, version, size);
  if (!decompressor_made && version == JPEG_LIB_VERSION && size == sizeof(jpeg_decompress_struct))
    known_decompressor = decompressor;
  decompressor_made = true;
}

JDIMENSION jpeg_read_scanlines(j_decompress_ptr decompressor, JSAMPARRAY rows, JDIMENSION most) {
  const Libjpeg& j = libjpeg();
  if (!tezmor::imageio::row_publisher() || decompressor != known_decompressor || !rows || most == 0)
    return j.read_scanlines(decompressor, rows, most);
  if (!publishing.decompressor) start(decompressor, rows[0]);
  if (publishing.decompressor != decompressor || !publishing.publisher)
    return j.read_scanlines(decompressor, rows, most);
  const std::uint32_t first = decompressor->output_scanline;
  const JDIMENSION read = j.read_scanlines(decompressor, rows, most);
  publish(rows, first, read);
  return read;
}

}  // extern "C"
