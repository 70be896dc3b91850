// Compressing strips apart from the file they go to. A strip's compressed
// bytes depend on its rows alone, so each worker compresses with an LZW
// encoder of its own, and the file later receives the bytes as raw strips,
// in order. The encoder's bytes are libtiff's for the same rows, so the file
// is the one libtiff's own codec would have written.
#include "tiff_writer.h"

namespace tezmor::tiff {

namespace {

lzw::StripRows rows_of(const StripEncoder& encoder, const std::uint8_t* rows, std::size_t size) {
  return {rows, encoder.scanline_bytes, static_cast<std::uint32_t>(size / encoder.scanline_bytes),
          encoder.samples_per_pixel, true};
}

}  // namespace

// The encoder's memory is had now, so that a worker that cannot have it
// stays out of the save instead of failing it.
bool open_strip_encoder(StripEncoder* encoder, const TiffPicture& picture, std::uint32_t rows_per_strip) {
  encoder->lzw = lzw::LzwStripEncoder(lzw::lzw_codec_from_environment());
  encoder->samples_per_pixel = picture.channels;
  encoder->scanline_bytes = std::size_t{picture.width} * picture.channels;
  return encoder->lzw.prepare({encoder->scanline_bytes, rows_per_strip, picture.channels, true});
}

std::uint64_t encode_strip(StripEncoder* encoder, const std::uint8_t* rows, std::size_t size,
                           std::vector<std::uint8_t>* sink) {
  if (size == 0 || size % encoder->scanline_bytes != 0) return 0;
  return encoder->lzw.encode(rows_of(*encoder, rows, size), sink);
}

bool start_strip(StripEncoder* encoder, std::uint32_t rows, lzw::LzwSink sink) {
  return encoder->lzw.start({encoder->scanline_bytes, rows, encoder->samples_per_pixel, true}, sink);
}

}  // namespace tezmor::tiff
