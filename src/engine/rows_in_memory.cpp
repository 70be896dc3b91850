// Rows already in memory handed to the writer as they are, but for the
// direction of their scanlines and the order of their channels.
#include <algorithm>

#include "engine.h"

namespace tezmor::engine {

namespace {

bool reordered(const RowsInMemory& rows) {
  return rows.channels == 3 && (rows.order[0] != file_channel_order[0] || rows.order[1] != file_channel_order[1] ||
                                rows.order[2] != file_channel_order[2]);
}

void copy_rows(void* context, unsigned, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
               std::size_t row_bytes) {
  const auto& from = *static_cast<const RowsInMemory*>(context);
  for (std::uint32_t row = first; row < end; ++row) {
    std::uint8_t* file_row = rows + (row - first) * row_bytes;
    std::copy_n(from.first + static_cast<std::ptrdiff_t>(row) * from.pitch, row_bytes, file_row);
    if (reordered(from)) to_file_channel_order(file_row, row_bytes / 3, from.order);
  }
}

void copy_columns(void* context, unsigned, std::uint32_t row, std::uint32_t first_column, std::uint32_t end_column,
                  std::uint8_t* bytes) {
  const auto& from = *static_cast<const RowsInMemory*>(context);
  const std::uint8_t* scanline = from.first + static_cast<std::ptrdiff_t>(row) * from.pitch;
  std::copy(scanline + std::size_t{first_column} * from.channels, scanline + std::size_t{end_column} * from.channels,
            bytes);
  if (reordered(from)) to_file_channel_order(bytes, end_column - first_column, from.order);
}

}  // namespace

tiff::RowProducer rows_producer(const RowsInMemory& rows) {
  return {copy_rows, const_cast<RowsInMemory*>(&rows), nullptr, copy_columns, 1};
}

}  // namespace tezmor::engine
