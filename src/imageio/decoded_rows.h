// Rows that the decoding child publishes while it decodes, so that the tool
// can resample and write a picture before its decode has ended. The child
// puts each row in its place in the hand-over block (where the hand-over
// would put it) and counts the rows done, from the top, in the shared
// report; the tool reads only what the child published, and takes the rows
// as the picture's only once the child has compared them with the bitmap the
// library returned (rows_final) and ended well: until then a file made from
// them waits, complete, for its name. Anything else, and the tool goes on
// as if nothing had been published.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace tezmor::imageio {

enum RowStreamState : std::uint32_t { no_rows = 0, rows_coming = 1, rows_final = 2, rows_abandoned = 3 };
enum RowOrder : std::uint32_t { bitmap_order = 0, rgb_as_decoded = 1 };

struct RowStream {
  std::atomic<std::uint32_t> state;
  // The bitmap the rows are the scanlines of, as the library will hold it:
  // 8-bit grey or 24-bit colour, scanline 0 the bottom, `pitch` bytes apart.
  std::uint32_t width, height, bpp, pitch;
  std::uint32_t dots_per_metre_x, dots_per_metre_y;
  // The order of a colour row's channels: the bitmap's own, or red, green,
  // blue as the decoder gave them (rgb_as_decoded), which spares the
  // decoder turning each row.
  std::uint32_t order;
  // Rows in place, from the top, counted as each lands.
  std::atomic<std::uint32_t> rows;
};
static_assert(std::atomic<std::uint32_t>::is_always_lock_free, "the counts are shared between processes");

// In the decoding child: the stream to publish into and the block, or null
// where the tool asked for none. Set before the library is called.
struct RowPublisher {
  RowStream* stream;
  int block;
  // The format the library decodes, once found: each hook publishes the
  // rows of its own format only, never those of a picture inside another
  // (a TIFF's JPEG strips, an icon's PNG).
  int format;
};
RowPublisher* row_publisher();

// The offset of a bitmap's pixels in the hand-over block.
std::size_t block_pixels_offset();

// The bitmap whose rows a decoder's hook is about to publish, as the
// library will hold it.
struct RowShape {
  std::uint32_t width, height, bpp, pitch;
  std::uint32_t dots_per_metre_x, dots_per_metre_y;
  RowOrder order;
};

// The pitch of the library's bitmaps of `width` pixels of `channels` 8-bit
// samples, a scanline in whole 32-bit words; 0 where no 32-bit count holds
// it.
std::uint32_t bitmap_pitch(std::uint32_t width, unsigned channels);

// The library's dots per metre for a picture that states none: 72 per inch.
inline constexpr std::uint32_t default_dots_per_metre = 2835;

// The publisher, ready for the rows of `shape`: the block has its whole
// size, so that the tool can map it before the rows come, and the stream
// says that rows are coming. Null where the tool asked for no rows, rows
// of another decode were published already, `format` (the hook's) is not
// the one decoded, or the block cannot be sized:
// the decoder's hook then only decodes.
RowPublisher* start_publishing(const RowShape& shape, int format);

// Puts `count` bytes of row `from_top` (0 the top row) in its place and
// counts the rows done as from_top + 1; false when it cannot, and then the
// rows are given up, as by give_up_rows.
bool publish_row(RowPublisher* publisher, std::uint32_t from_top, const unsigned char* bytes, std::size_t count);

// The rows published are not to be taken: the tool goes on as if none had
// been.
void give_up_rows(RowPublisher* publisher);

}  // namespace tezmor::imageio
