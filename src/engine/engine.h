// The engine: resampling composed with the streamed writer, the one room
// that sees both. It offers the resampler's interface (resample.h), the
// writer's (writer.h) and the save that joins them: the rooms beneath it
// know nothing of each other, and those above reach them through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "resample.h"
#include "writer.h"

namespace tezmor::engine {

// Where each of the file's channels (red, green, blue) lies in a pixel of
// some other layout: pixel byte order[c] holds file channel c.
using ChannelOrder = unsigned[3];
inline constexpr ChannelOrder file_channel_order = {0, 1, 2};

// Puts `count` pixels of three channels laid out as `order` says into the
// file's order, in place.
void to_file_channel_order(std::uint8_t* pixels, std::size_t count, const ChannelOrder& order);

// Rows in memory: file row r (top first) at first + r * pitch, the pitch
// negative for rows stored bottom first, each pixel laid out as `order`
// says.
struct RowsInMemory {
  const std::uint8_t* first;
  std::ptrdiff_t pitch;
  unsigned channels;
  const ChannelOrder& order;
};

// A producer that hands the writer such rows, turned into the file's channel
// order; `rows` must outlast the save.
tiff::RowProducer rows_producer(const RowsInMemory& rows);

// Resamples `source` (its scanline 0 the one the sampling grid starts from,
// which becomes the bottom row of the file) to picture.width x
// picture.height with picture.channels channels, laid out as `order` says,
// and writes it with save_streamed, never holding the whole result: each of
// the writer's workers computes its rows through one plan, with a workspace
// of its own had as the writer prepares it.
tiff::SaveResult save_resampled(const resample::SourceRows& source, const ChannelOrder& order,
                                const tiff::TiffPicture& picture, const char* name, unsigned threads,
                                const common::CallWatch& watch);

}  // namespace tezmor::engine
