// Compressing strips apart from the file they go to. A strip's compressed
// bytes depend on its rows alone, so each worker runs libtiff's own encoder
// on a TIFF of its own that lives in memory, and the file later receives the
// bytes as raw strips, in order.
//
// The in-memory TIFF never holds more than the strips of the chunk at hand:
// it sees a file of its 8-byte header followed by the sink, so every chunk's
// strips start at offset 8 and its offsets stay far from any size limit.
#include <algorithm>
#include <cstring>
#include <new>

#include "tiff_writer.h"

namespace {

constexpr std::uint64_t header_bytes = 8;

StripEncoder* encoder_of(thandle_t handle) { return static_cast<StripEncoder*>(handle); }

std::uint64_t sink_end(const StripEncoder* encoder) {
  return header_bytes + (encoder->sink ? encoder->sink->size() : 0);
}

tmsize_t read_nothing(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t write_to_sink(thandle_t handle, void* data, tmsize_t size) {
  StripEncoder* encoder = encoder_of(handle);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t position = encoder->position;
  std::uint64_t count = static_cast<std::uint64_t>(size);
  // The header, and the directory an encoder never writes, are dropped.
  const std::uint64_t dropped = position < header_bytes ? std::min(count, header_bytes - position) : 0;
  bytes += dropped, position += dropped, count -= dropped;
  if (count > 0 && !encoder->sink) {
    if (!encoder->forward || !encoder->forward(encoder->forward_context, const_cast<std::uint8_t*>(bytes), count))
      return 0;
  } else if (count > 0) {
    std::vector<std::uint8_t>& sink = *encoder->sink;
    const std::size_t at = static_cast<std::size_t>(position - header_bytes);
    // libtiff is C: memory that runs out is a failed write to it, never an
    // exception through its frames.
    try {
      if (at == sink.size()) {
        sink.insert(sink.end(), bytes, bytes + count);  // the codec only ever appends
      } else {
        if (sink.size() < at + count) sink.resize(at + count);
        std::memcpy(sink.data() + at, bytes, count);
      }
    } catch (const std::bad_alloc&) {
      return 0;
    }
  }
  encoder->position = position + count;
  return size;
}

toff_t seek_in_sink(thandle_t handle, toff_t offset, int origin) {
  StripEncoder* encoder = encoder_of(handle);
  const std::uint64_t base = origin == SEEK_END ? sink_end(encoder) : origin == SEEK_CUR ? encoder->position : 0;
  encoder->position = base + offset;
  return encoder->position;
}

int close_nothing(thandle_t) { return 0; }

toff_t sink_size(thandle_t handle) { return sink_end(encoder_of(handle)); }

constexpr TiffClientProcs sink_procs = {read_nothing, write_to_sink, seek_in_sink, close_nothing, sink_size};

}  // namespace

// The codec gathers compressed bytes in a buffer of its own before they go to
// the sink; by default it is a whole strip, which for a very wide scanline is
// as large as the scanline itself. Where the buffer fills changes nothing of
// the bytes.
constexpr std::size_t codec_buffer_bytes = 1 << 20;

bool open_strip_encoder(StripEncoder* encoder, const TiffPicture& picture) {
  encoder->tiff = open_tiff_for_writing(encoder, sink_procs, false, &encoder->errors);
  if (!encoder->tiff) return false;
  encoder->rows_per_strip = describe_picture(encoder->tiff, picture);
  encoder->scanline_bytes = std::size_t{picture.width} * picture.channels;
  const std::size_t strip_bytes = encoder->rows_per_strip * encoder->scanline_bytes;
  return encoder->rows_per_strip != 0 &&
         TIFFWriteBufferSetup(encoder->tiff, nullptr,
                              static_cast<tmsize_t>(std::min(strip_bytes, codec_buffer_bytes))) == 1 &&
         !encoder->errors.seen;
}

void close_strip_encoder(StripEncoder* encoder) {
  // Its strips went elsewhere: the TIFF goes without writing a directory.
  if (encoder->tiff) TIFFCleanup(encoder->tiff);
  encoder->tiff = nullptr;
}

namespace {

bool discard(void*, std::uint8_t*, std::size_t) { return true; }

}  // namespace

bool warm_strip_encoder(StripEncoder* encoder, const TiffPicture& picture, std::uint8_t* scanline) {
  const std::uint32_t strips = (picture.height - 1) / encoder->rows_per_strip + 1;
  const std::uint64_t length = std::uint64_t{strips + 1} * encoder->rows_per_strip;
  if (length > UINT32_MAX || !TIFFSetField(encoder->tiff, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(length)))
    return false;
  encoder->forward = discard;
  const bool written = encode_strip(encoder, strips, scanline, encoder->scanline_bytes, nullptr) != 0;
  encoder->forward = nullptr;
  return written;
}

// Scanline by scanline, as the library's own save writes: the predictor then
// takes its differences in the rows themselves, where a whole strip at once
// would first be copied.
std::uint64_t encode_strip(StripEncoder* encoder, std::uint32_t strip, std::uint8_t* rows, std::size_t size,
                           std::vector<std::uint8_t>* sink) {
  encoder->sink = sink;
  const std::size_t scanlines = size / encoder->scanline_bytes;
  const std::uint32_t first_row = strip * encoder->rows_per_strip;
  bool written = size % encoder->scanline_bytes == 0 && scanlines <= encoder->rows_per_strip;
  for (std::size_t k = 0; written && k < scanlines; ++k)
    written = TIFFWriteScanline(encoder->tiff, rows + k * encoder->scanline_bytes,
                                first_row + static_cast<std::uint32_t>(k), 0) == 1;
  // The strip's last codes, and whatever the codec still holds, go out now.
  written = written && TIFFFlushData(encoder->tiff) == 1;
  encoder->sink = nullptr;
  if (!written || encoder->errors.seen) return 0;
  return TIFFGetStrileByteCount(encoder->tiff, strip);
}
