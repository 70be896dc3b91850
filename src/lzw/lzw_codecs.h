// The two codecs behind LzwStripEncoder, each in a file of its own.
#pragma once

#include <new>
#include <utility>

#include "lzw_encoder.h"

namespace tezmor::lzw {

// Each codec's functions are a table of its own rather than virtual ones: a
// sanitized build checks every virtual call's object with a pipe, which a
// process that has used up its descriptors cannot open, and the tool keeps
// working with no descriptor to spare.
//
// The shape is a valid one: bytes, whole pixels in every row; the pieces
// added make up no more than its bytes. finish with `whole` false abandons
// the strip, which then sends nothing more and leaves the codec ready for
// the next. prepare_for comes between strips.
struct LzwStripEncoder::Codec {
  bool (*prepare_for)(Codec* codec, const StripShape& shape);
  bool (*start_strip)(Codec* codec, const StripShape& shape, LzwSink sink);
  bool (*add_bytes)(Codec* codec, const std::uint8_t* bytes, std::size_t count);
  std::uint64_t (*finish_strip)(Codec* codec, bool whole);
  void (*destroy)(Codec* codec);
};

// The pieces either codec hands its sink are at most this large.
inline constexpr std::size_t lzw_sink_piece_bytes = 256 * 1024;

// A codec of type C (a Codec with prepare, start, add and finish of those
// arguments), its table filled in; null when memory runs out.
template <typename C, typename... Arguments>
LzwStripEncoder::Codec* new_lzw_codec(Arguments&&... arguments) {
  C* codec = new (std::nothrow) C(std::forward<Arguments>(arguments)...);
  if (!codec) return nullptr;
  codec->prepare_for = [](LzwStripEncoder::Codec* self, const StripShape& shape) {
    return static_cast<C*>(self)->prepare(shape);
  };
  codec->start_strip = [](LzwStripEncoder::Codec* self, const StripShape& shape, LzwSink sink) {
    return static_cast<C*>(self)->start(shape, sink);
  };
  codec->add_bytes = [](LzwStripEncoder::Codec* self, const std::uint8_t* bytes, std::size_t count) {
    return static_cast<C*>(self)->add(bytes, count);
  };
  codec->finish_strip = [](LzwStripEncoder::Codec* self, bool whole) { return static_cast<C*>(self)->finish(whole); };
  codec->destroy = [](LzwStripEncoder::Codec* self) { delete static_cast<C*>(self); };
  return codec;
}

// Null when memory runs out.
LzwStripEncoder::Codec* make_tezmor_lzw_codec();
LzwStripEncoder::Codec* make_libtiff_lzw_codec();

}  // namespace tezmor::lzw
