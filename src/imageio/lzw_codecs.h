// The two codecs behind LzwStripEncoder, each in a file of its own.
#pragma once

#include "lzw_encoder.h"

struct LzwStripEncoder::Codec {
  virtual ~Codec() = default;
  // The strip is a valid one: bytes, whole pixels in every row.
  virtual std::uint64_t encode(const StripRows& strip, LzwSink sink) = 0;
};

// The pieces either codec hands its sink are at most this large.
inline constexpr std::size_t lzw_sink_piece_bytes = 256 * 1024;

// Null when memory runs out.
std::unique_ptr<LzwStripEncoder::Codec> make_tezmor_lzw_codec();
std::unique_ptr<LzwStripEncoder::Codec> make_libtiff_lzw_codec();
