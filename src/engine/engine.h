// The engine: resampling composed with the streamed writer, the one room
// that sees both. It offers the resampler's interface (resample.h), the
// writer's (writer.h) and the save that joins them: the rooms beneath it
// know nothing of each other, and those above reach them through here.
//
// Its pictures are held top first, red, green, blue, as the C API and the
// file hold them. A source in another order (the imaging library's bitmaps,
// bottom first, blue, green, red) says so, with a negative pitch and a
// channel order: its rows are read in the engine's order, and its channels
// turned as the result is written.
#pragma once

#include <atomic>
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

// How a resampled save ended: the writer's outcomes, its running out of
// memory told apart by whose memory it was (no_memory_to_resample: not even
// the plan and one workspace; no_memory_to_write: the writer's own).
enum class SaveStatus { written, no_memory_to_resample, no_memory_to_write, not_written, stopped, not_a_file };

// Writes rows in memory with save_streamed, as `picture` says.
SaveStatus save_rows(const RowsInMemory& rows, const tiff::TiffPicture& picture, const char* name, unsigned threads,
                     const common::CallWatch& watch);

// Resamples `source` (rows top first, each pixel laid out as `order` says)
// to picture.width x picture.height with picture.channels channels, and
// writes it with save_streamed, never holding the whole result: each of
// the writer's workers computes its rows through one plan, with a workspace
// of its own had as the writer prepares it.
//
// With `arrived`, the source's rows are still arriving, from the top: their
// count so far, which only grows. A worker computes rows only once the
// source rows they read have come, waiting for them as long as the watch
// does not ask the save to stop; whoever fills the source asks it to stop
// when the rest will never come.
SaveStatus save_resampled(const resample::SourceRows& source, const ChannelOrder& order,
                          const tiff::TiffPicture& picture, const char* name, unsigned threads,
                          const common::CallWatch& watch, const std::atomic<std::uint32_t>* arrived = nullptr);

}  // namespace tezmor::engine
