// libtiff's LZW codec on a strip: the rows are written scanline by scanline
// into a TIFF of one strip shape that lives in memory, the strip's bytes go
// to the sink as the codec flushes them, and no directory is ever written.
//
// A strip handed over in pieces is gathered a scanline at a time, each
// whole scanline written as it is complete: libtiff's encoder keeps its
// state from scanline to scanline, as for a strip handed over at once.
//
// The TIFF is kept from strip to strip while the shape holds, each strip the
// next of its strips, so that its codec is set up once: the bytes of a strip
// depend on its rows alone. Its file is a BigTIFF's 16-byte header followed
// by the strip at hand, so that no strip meets the classic layout's limit.
#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "libtiff_client.h"
#include "lzw_codecs.h"

namespace tezmor::lzw {

namespace {

constexpr std::uint64_t header_bytes = 16;
// Strips one TIFF takes before it is opened afresh, its strip arrays
// holding an entry for each. Opened afresh, it asks for its memory again
// mid-save: libtiff takes a strip again only where it lay, which can mean
// reading back a file that this TIFF cannot read.
constexpr std::uint32_t strips_per_tiff = 4096;

struct LibtiffCodec : LzwStripEncoder::Codec {
  TIFF* tiff = nullptr;
  bool error = false;
  // The shape the TIFF was opened for.
  std::size_t row_bytes = 0;
  std::uint32_t rows_per_strip = 0;
  unsigned samples_per_pixel = 0;
  bool predictor = false;
  std::uint32_t next_strip = 0, strips = 0;
  // The TIFF's view of its file.
  std::uint64_t position = 0, end = header_bytes;
  LzwSink sink{};
  bool sink_failed = false;
  std::vector<std::uint8_t> scanline;  // the predictor writes its differences into it
  // The strip being written: its index in the TIFF, its rows, the scanline
  // being gathered and how much of it has come.
  std::uint32_t strip_index = 0, strip_rows = 0, row = 0;
  std::size_t gathered = 0;
  bool failed = false;

  ~LibtiffCodec() { close(); }
  // TIFFCleanup writes the directory; between strips every write fails.
  void close() {
    sink_failed = true;
    if (tiff) TIFFCleanup(tiff);
    tiff = nullptr;
  }
  bool open(const StripShape& strip);
  // Whether strips of this shape can be the TIFF's next.
  bool fits(const StripShape& strip) const;
  void write_scanline();
  bool prepare(const StripShape& strip);
  bool start(const StripShape& strip, LzwSink to);
  bool add(const std::uint8_t* bytes, std::size_t count);
  std::uint64_t finish(bool whole);
};

LibtiffCodec* codec_of(thandle_t handle) { return static_cast<LibtiffCodec*>(handle); }

tmsize_t read_nothing(thandle_t, void*, tmsize_t) { return 0; }

tmsize_t write_to_sink(thandle_t handle, void* data, tmsize_t size) {
  LibtiffCodec* codec = codec_of(handle);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  std::uint64_t count = static_cast<std::uint64_t>(size);
  // The header goes nowhere; the strip's bytes only ever append.
  const std::uint64_t dropped = codec->position < header_bytes ? std::min(count, header_bytes - codec->position) : 0;
  bytes += dropped, count -= dropped;
  if (count > 0 && (codec->sink_failed || !codec->sink.write(codec->sink.context, bytes, count))) {
    codec->sink_failed = true;
    return 0;
  }
  codec->position += static_cast<std::uint64_t>(size);
  codec->end = std::max(codec->end, codec->position);
  return size;
}

toff_t seek(thandle_t handle, toff_t offset, int origin) {
  LibtiffCodec* codec = codec_of(handle);
  const std::uint64_t base = origin == SEEK_END ? codec->end : origin == SEEK_CUR ? codec->position : 0;
  return codec->position = base + offset;
}

int close_nothing(thandle_t) { return 0; }
toff_t size_of(thandle_t handle) { return codec_of(handle)->end; }

// libtiff's codec buffer: its size changes nothing of the bytes, only how
// often they reach the sink.
constexpr std::size_t codec_buffer_bytes = lzw_sink_piece_bytes;

bool LibtiffCodec::open(const StripShape& strip) {
  close();
  error = false;
  position = 0, end = header_bytes;
  tiff = open_libtiff_client("lzw strip", "w8l", this, {read_nothing, write_to_sink, seek, close_nothing, size_of},
                             &error);
  if (!tiff) return false;
  row_bytes = strip.row_bytes, rows_per_strip = strip.rows, samples_per_pixel = strip.samples_per_pixel;
  predictor = strip.predictor;
  next_strip = 0;
  strips = std::min<std::uint32_t>(strips_per_tiff, UINT32_MAX / strip.rows);
  const std::size_t width = strip.row_bytes / strip.samples_per_pixel;
  const std::size_t strip_bytes = strip.row_bytes * strip.rows;
  // Compression comes before the predictor, whose tag the codec brings.
  const bool set =
      width <= UINT32_MAX && TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(width)) &&
      TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, strips * strip.rows) && TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 8) &&
      TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, static_cast<std::uint16_t>(strip.samples_per_pixel)) &&
      TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC,
                   strip.samples_per_pixel == 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK) &&
      TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
      TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_LZW) &&
      TIFFSetField(tiff, TIFFTAG_PREDICTOR, strip.predictor ? PREDICTOR_HORIZONTAL : PREDICTOR_NONE) &&
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, strip.rows) &&
      TIFFWriteBufferSetup(tiff, nullptr,
                           static_cast<tmsize_t>(std::clamp<std::size_t>(strip_bytes, 8192, codec_buffer_bytes))) == 1;
  if (!set || error) {
    close();
    return false;
  }
  return true;
}

// A shorter strip fits the TIFF's shape, as a picture's last strip does.
bool LibtiffCodec::fits(const StripShape& strip) const {
  return tiff && strip.row_bytes == row_bytes && strip.samples_per_pixel == samples_per_pixel &&
         strip.predictor == predictor && strip.rows <= rows_per_strip && next_strip < strips;
}

bool discard(void*, const std::uint8_t*, std::size_t) { return true; }

// libtiff takes a TIFF's strip arrays, and its codec the hash table, at the
// TIFF's first scanline: a throwaway strip of one row, whatever the scanline
// holds, has them taken now for the price of compressing that row.
bool LibtiffCodec::prepare(const StripShape& strip) {
  if (!fits(strip) && !open(strip)) return false;
  if (!start({strip.row_bytes, 1, strip.samples_per_pixel, strip.predictor}, LzwSink{discard, nullptr})) return false;
  write_scanline();
  return finish(true) != 0;
}

bool LibtiffCodec::start(const StripShape& strip, LzwSink to) {
  if (!fits(strip) && !open(strip)) return false;
  try {
    scanline.resize(strip.row_bytes);
  } catch (const std::bad_alloc&) {
    return false;
  }
  sink = to;
  sink_failed = false;
  position = end = header_bytes;
  strip_index = next_strip++;
  strip_rows = strip.rows;
  row = 0;
  gathered = 0;
  failed = false;
  return true;
}

bool LibtiffCodec::add(const std::uint8_t* bytes, std::size_t count) {
  while (count > 0 && !failed) {
    const std::size_t taken = std::min(count, row_bytes - gathered);
    std::memcpy(scanline.data() + gathered, bytes, taken);
    bytes += taken, count -= taken, gathered += taken;
    if (gathered < row_bytes) break;
    write_scanline();
    gathered = 0;
  }
  return !failed;
}

void LibtiffCodec::write_scanline() {
  failed =
      TIFFWriteScanline(tiff, scanline.data(), strip_index * rows_per_strip + row++, 0) != 1 || error || sink_failed;
}

std::uint64_t LibtiffCodec::finish(bool whole) {
  // The strip's last codes, and whatever the codec still holds, go out now.
  whole = whole && !failed && row == strip_rows && TIFFFlushData(tiff) == 1 && !error && !sink_failed;
  sink_failed = true;
  // What the TIFF holds of a failed strip is of no use to the next.
  if (!whole) close();
  return whole ? TIFFGetStrileByteCount(tiff, strip_index) : 0;
}

}  // namespace

LzwStripEncoder::Codec* make_libtiff_lzw_codec() { return new_lzw_codec<LibtiffCodec>(); }

namespace {

int note_error(TIFF*, void* user_data, const char*, const char*, va_list) {
  *static_cast<bool*>(user_data) = true;
  return 1;  // handled: the process-wide handlers stay silent
}

int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

int map_nothing(thandle_t, void**, toff_t*) { return 0; }
void unmap_nothing(thandle_t, void*, toff_t) {}

}  // namespace

TIFF* open_libtiff_client(const char* name, const char* mode, thandle_t handle, const LibtiffClientProcs& procs,
                          bool* error_seen) {
  std::unique_ptr<TIFFOpenOptions, decltype(&TIFFOpenOptionsFree)> options(TIFFOpenOptionsAlloc(), TIFFOpenOptionsFree);
  if (!options) return nullptr;
  TIFFOpenOptionsSetErrorHandlerExtR(options.get(), note_error, error_seen);
  TIFFOpenOptionsSetWarningHandlerExtR(options.get(), ignore_warning, nullptr);
  return TIFFClientOpenExt(name, mode, handle, procs.read, procs.write, procs.seek, procs.close, procs.size,
                           map_nothing, unmap_nothing, options.get());
}

}  // namespace tezmor::lzw
