// The arithmetic of strips and chunks: how much of the picture each piece of
// work holds, and so how much memory a save takes.
#include <algorithm>
#include <cstdint>

#include "tiff_writer.h"

namespace tezmor::tiff {

namespace {

// Rows go to the encoder in chunks of whole strips of at most this many
// uncompressed bytes: large enough that handing a chunk over and writing it
// cost little beside compressing it, small enough that a chunk's rows are
// still in the worker's cache when its encoder reads them back.
constexpr std::size_t chunk_bytes = 256 * 1024;

// A smaller picture is cut into at least this many chunks per worker, down
// to a quarter of chunk_bytes: the chunks in flight would otherwise hold
// much of the picture at once, which is the memory streaming saves.
constexpr std::size_t chunks_per_worker = 8;
constexpr std::size_t smallest_chunk_bytes = chunk_bytes / 4;

// A strip of at least this many bytes (a scanline so wide that it is a strip
// of its own) is written straight through: the chunks in flight would
// otherwise hold several such scanlines, compressed, at once.
constexpr std::size_t direct_strip_bytes = std::size_t{4} << 20;

}  // namespace

StripPlan plan_strips(const TiffPicture& picture, std::uint32_t rows_per_strip, unsigned threads,
                      std::uint32_t column_piece) {
  StripPlan plan{std::size_t{picture.width} * picture.channels,
                 rows_per_strip,
                 (picture.height - 1) / rows_per_strip + 1,
                 0,
                 0,
                 false,
                 false,
                 picture.width,
                 picture.width,
                 0};
  const std::uint64_t picture_bytes = std::uint64_t{plan.stride} * picture.height;
  const std::size_t target = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      picture_bytes / (std::uint64_t{threads} * chunks_per_worker), smallest_chunk_bytes, chunk_bytes));
  plan.strips_per_chunk =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(target / (plan.stride * rows_per_strip), 1, plan.strips));
  plan.chunks = (plan.strips - 1) / plan.strips_per_chunk + 1;
  const std::size_t strip_bytes = std::size_t{rows_per_strip} * plan.stride;
  plan.direct = plan.strips_per_chunk == 1 && strip_bytes >= direct_strip_bytes;
  // A strip written straight through, produced in pieces of about a chunk,
  // holds no more than a piece uncompressed whatever its width, and its
  // pieces are produced on the workers that have no strip of their own:
  // those are worth starting however few the strips. Elsewhere a worker
  // beyond one per chunk would have nothing to do. Nor are workers worth
  // starting for less than a full chunk of picture each: a thread, its
  // encoder and its workspace cost about as much as producing and
  // compressing that much.
  plan.in_pieces = plan.direct && column_piece > 0;
  std::uint64_t workers = std::min<std::uint64_t>(
      {threads, plan.in_pieces ? UINT64_MAX : plan.chunks, std::max<std::uint64_t>(1, picture_bytes / chunk_bytes)});
  // A strip produced whole is held whole by its worker: were every
  // processor to hold one, a 20,000,000-pixel colour scanline would take
  // 60 MB a processor. Such workers are as many as the chunks in flight of
  // usual workers would hold, at least one.
  if (plan.in_pieces)
    plan.piece_columns = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        picture.width, std::max<std::uint64_t>(1, chunk_bytes / picture.channels / column_piece) * column_piece));
  else if (plan.direct)
    workers = std::clamp<std::uint64_t>(
        std::uint64_t{threads} * chunks_in_flight_per_worker * chunk_bytes / strip_bytes, 1, workers);
  plan.workers = static_cast<unsigned>(workers);
  return plan;
}

std::size_t chunk_rows_bytes(const StripPlan& plan) {
  if (plan.in_pieces) return std::size_t{plan.piece_columns} * (plan.stride / plan.width);
  return std::size_t{plan.strips_per_chunk} * plan.rows_per_strip * plan.stride;
}

// The codec's bound for the chunk's bytes as one stream, and room for every
// strip's own opening and closing codes beyond it.
std::size_t compressed_bound(const StripPlan& plan) {
  return lzw::lzw_compressed_bound(chunk_rows_bytes(plan)) + std::size_t{plan.strips_per_chunk} * 16 + 48;
}

}  // namespace tezmor::tiff
