// The two codecs behind LzwStripEncoder, each in a file of its own.
#pragma once

#include <new>
#include <utility>

#include "lzw_encoder.h"

// Each codec's functions are a table of its own rather than virtual ones: a
// sanitized build checks every virtual call's object with a pipe, which a
// process that has used up its descriptors cannot open, and the tool keeps
// working with no descriptor to spare.
struct LzwStripEncoder::Codec {
  // The strip is a valid one: bytes, whole pixels in every row.
  std::uint64_t (*encode_strip)(Codec* codec, const StripRows& strip, LzwSink sink);
  void (*destroy)(Codec* codec);
};

// The pieces either codec hands its sink are at most this large.
inline constexpr std::size_t lzw_sink_piece_bytes = 256 * 1024;

// A codec of type C (a Codec with `encode(strip, sink)`), its table filled
// in; null when memory runs out.
template <typename C, typename... Arguments>
LzwStripEncoder::Codec* new_lzw_codec(Arguments&&... arguments) {
  C* codec = new (std::nothrow) C(std::forward<Arguments>(arguments)...);
  if (!codec) return nullptr;
  codec->encode_strip = [](LzwStripEncoder::Codec* self, const StripRows& strip, LzwSink sink) {
    return static_cast<C*>(self)->encode(strip, sink);
  };
  codec->destroy = [](LzwStripEncoder::Codec* self) { delete static_cast<C*>(self); };
  return codec;
}

// Null when memory runs out.
LzwStripEncoder::Codec* make_tezmor_lzw_codec();
LzwStripEncoder::Codec* make_libtiff_lzw_codec();
