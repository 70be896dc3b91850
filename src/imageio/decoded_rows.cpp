// Publishing rows as they are decoded, for the decoders' hooks (png_rows.cpp,
// jpeg_rows.cpp), in the decoding child.
#include "decoded_rows.h"

#include <unistd.h>

#include "whole_transfers.h"

namespace tezmor::imageio {

std::uint32_t bitmap_pitch(std::uint32_t width, unsigned channels) {
  const std::uint64_t pitch = (std::uint64_t{width} * channels * 8 + 31) / 32 * 4;
  return pitch <= UINT32_MAX ? static_cast<std::uint32_t>(pitch) : 0;
}

RowPublisher* start_publishing(const RowShape& shape, int format) {
  RowPublisher* publisher = row_publisher();
  if (!publisher || publisher->format != format || publisher->stream->state.load(std::memory_order_relaxed) != no_rows)
    return nullptr;
  // The hand-over writes no byte past the rows.
  if (ftruncate(publisher->block,
                static_cast<off_t>(block_pixels_offset() + std::size_t{shape.pitch} * shape.height)) != 0)
    return nullptr;
  RowStream& stream = *publisher->stream;
  stream.width = shape.width, stream.height = shape.height, stream.bpp = shape.bpp, stream.pitch = shape.pitch;
  stream.dots_per_metre_x = shape.dots_per_metre_x, stream.dots_per_metre_y = shape.dots_per_metre_y;
  stream.order = shape.order;
  stream.state.store(rows_coming, std::memory_order_release);
  return publisher;
}

bool publish_row(RowPublisher* publisher, std::uint32_t from_top, const unsigned char* bytes, std::size_t count) {
  RowStream& stream = *publisher->stream;
  // Row k from the top is scanline height - 1 - k.
  const std::size_t at = block_pixels_offset() + std::size_t{stream.height - 1 - from_top} * stream.pitch;
  if (from_top >= stream.height || count > stream.pitch || !common::write_all(publisher->block, bytes, count, at)) {
    give_up_rows(publisher);
    return false;
  }
  stream.rows.store(from_top + 1, std::memory_order_release);
  return true;
}

void give_up_rows(RowPublisher* publisher) {
  publisher->stream->state.store(rows_abandoned, std::memory_order_release);
}

}  // namespace tezmor::imageio
