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
  if (count > 0) {
    if (!encoder->sink) return 0;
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

bool open_strip_encoder(StripEncoder* encoder, const TiffPicture& picture) {
  encoder->tiff = open_tiff_for_writing(encoder, sink_procs, false, &encoder->errors);
  return encoder->tiff && describe_picture(encoder->tiff, picture) != 0 && !encoder->errors.seen;
}

void close_strip_encoder(StripEncoder* encoder) {
  // Its strips went elsewhere: the TIFF goes without writing a directory.
  if (encoder->tiff) TIFFCleanup(encoder->tiff);
  encoder->tiff = nullptr;
}

std::uint64_t encode_strip(StripEncoder* encoder, std::uint32_t strip, std::uint8_t* rows, std::size_t size,
                           std::vector<std::uint8_t>* sink) {
  encoder->sink = sink;
  const tmsize_t written = TIFFWriteEncodedStrip(encoder->tiff, strip, rows, static_cast<tmsize_t>(size));
  encoder->sink = nullptr;
  if (written < 0 || encoder->errors.seen) return 0;
  return TIFFGetStrileByteCount(encoder->tiff, strip);
}
