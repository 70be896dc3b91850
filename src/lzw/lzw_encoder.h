// Compresses one strip of 8-bit samples as a TIFF file stores it with LZW
// compression, optionally after the horizontal predictor: the bytes are
// those libtiff 4.5 writes for the same rows written scanline by scanline,
// codes, code widths, clear codes and the strip's end alike.
//
// Two codecs give those bytes: tezmor's own (a direct table of each code's
// children for the bytes that come often and a small one by hash for the
// rest, the predictor taken in blocks a vector unit differences), and
// libtiff's, run on an in-memory TIFF, for a libtiff whose bytes might one
// day differ. TEZMOR_LZW=libtiff in the environment selects libtiff's where
// the caller asks lzw_codec_from_environment().
//
// A strip's rows may also be handed over in pieces of any size, a piece
// ending anywhere, mid-row or mid-pixel: start, add as often as there are
// pieces, finish. The bytes are those of the strip handed over at once; the
// one-shot encode is that sequence with one piece.
//
// An encoder is one thread's: encoders share nothing, so each worker keeps
// its own, and one keeps its tables from strip to strip.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace tezmor::lzw {

// A strip's uncompressed rows, one after another in memory, in file order.
struct StripRows {
  const std::uint8_t* bytes;
  std::size_t row_bytes;  // of one row: pixels times samples_per_pixel
  std::uint32_t rows;
  unsigned samples_per_pixel;  // interleaved samples of one pixel, 1 to 255
  bool predictor;              // each sample less the one a pixel before it
};

// A strip's rows without the rows themselves.
struct StripShape {
  std::size_t row_bytes;
  std::uint32_t rows;
  unsigned samples_per_pixel;
  bool predictor;
};

// Takes compressed bytes as they come; false fails the strip.
struct LzwSink {
  bool (*write)(void* context, const std::uint8_t* bytes, std::size_t count);
  void* context;
};

enum class LzwCodec { tezmor, libtiff };

// libtiff when TEZMOR_LZW is "libtiff", else tezmor; the environment is read
// at the first call only, so that every strip of a process uses one codec.
LzwCodec lzw_codec_from_environment();

// Whether the codec compresses a piece of a scanline as it comes, holding
// no more of the strip than the piece: tezmor's does; libtiff's gathers
// whole scanlines first, since its encoder takes a scanline at a time, so
// that strips of it are best produced whole.
inline bool lzw_codec_takes_pieces(LzwCodec codec) { return codec == LzwCodec::tezmor; }

// The most bytes a strip of `bytes` uncompressed bytes can compress to.
std::size_t lzw_compressed_bound(std::size_t bytes);

class LzwStripEncoder {
 public:
  explicit LzwStripEncoder(LzwCodec codec = LzwCodec::tezmor);
  ~LzwStripEncoder();
  LzwStripEncoder(LzwStripEncoder&&) noexcept;
  LzwStripEncoder& operator=(LzwStripEncoder&&) noexcept;

  // Appends the strip's compressed bytes to `*out` and returns their count;
  // 0, `*out` as it was, for a strip with no bytes, a row that is not whole
  // pixels, or memory that runs out. The rows are left as they are.
  std::uint64_t encode(const StripRows& strip, std::vector<std::uint8_t>* out);

  // A strip in pieces, its compressed bytes handed to `sink` as they come
  // (pieces of at most 256 KiB). start is false for a shape without bytes or
  // whole pixels, or memory that runs out; add is false once the strip has
  // failed (the sink refused, or more bytes than the shape's); finish gives
  // the compressed count, 0 for a failed strip or one given fewer bytes than
  // its shape's. A strip started anew abandons the one before.
  bool start(const StripShape& shape, LzwSink sink);
  bool add(const std::uint8_t* bytes, std::size_t count);
  std::uint64_t finish();

  // Takes now all the memory that strips of this shape, or of fewer rows,
  // will ask for, so that they ask for none; false for a shape without
  // bytes or whole pixels, or memory that runs out. Abandons a strip begun.
  bool prepare(const StripShape& shape);

  struct Codec;  // what either codec keeps from strip to strip
  struct CodecDeleter {
    void operator()(Codec* codec) const;
  };

 private:
  // The codec had, for a valid shape, once any strip begun is abandoned.
  bool have_codec(const StripShape& shape);

  LzwCodec codec_;
  std::unique_ptr<Codec, CodecDeleter> state_;  // had when prepared, or at the first strip
  // Of the strip begun: bytes still to come, and whether it is going on.
  std::uint64_t remaining_ = 0;
  bool going_ = false;
};

}  // namespace tezmor::lzw
