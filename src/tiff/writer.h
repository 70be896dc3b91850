// The streamed TIFF writer: a picture's rows, produced a few strips at a
// time on the worker pool, compressed and put into a file that is byte for
// byte the one the imaging library's save writes for the same picture. It
// knows nothing of any imaging library: rows come top first, each pixel's
// channels in the file's order (red, green, blue).
#pragma once

#include <cstddef>
#include <cstdint>

#include "call_watch.h"

namespace tezmor::tiff {

// What a streamed output file describes: an 8-bit grey picture (black at 0,
// or white at 0), or a 24-bit colour one, with its dots per metre.
struct TiffPicture {
  std::uint32_t width, height;
  unsigned channels;  // 1 or 3
  bool min_is_white;  // 8-bit, white at 0: the inverted grey palette
  unsigned dots_per_metre_x, dots_per_metre_y;
};

// Computes rows first..end-1 of the file (row 0 is the top of the picture),
// row f at rows + (f - first) * stride, each pixel's channels in file order.
// Called concurrently for different ranges, each call on worker `worker`
// (0 <= worker < the workers prepared) and never two at once on one worker,
// so that a producer may keep a workspace per worker. Before the save
// starts, `prepare` (when set) is asked for workers 0, 1, ... in turn to get
// each ready, its workspace had; a worker it refuses, and every later one,
// takes no part, and a save for which it refuses worker 0 fails.
//
// A scanline too wide to be held whole by every worker is asked for in
// pieces of columns where `produce_columns` is set: columns first_column to
// end_column - 1 of file row `row` at `bytes`, on the same terms as
// `produce`; both ends are multiples of `column_piece`, or the width.
struct RowProducer {
  void (*produce)(void* context, unsigned worker, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                  std::size_t stride);
  void* context;
  bool (*prepare)(void* context, unsigned worker) = nullptr;
  void (*produce_columns)(void* context, unsigned worker, std::uint32_t row, std::uint32_t first_column,
                          std::uint32_t end_column, std::uint8_t* bytes) = nullptr;
  std::uint32_t column_piece = 1;
};

// How a save ended: no_memory when not even one worker could be made ready
// (its encoder, buffers and chunks, and whatever the producer prepares for
// it), stopped when the watch asked it to, not_a_file when the name is that
// of something other than a regular file or a symbolic link, left as it
// was; not_written for every other failure.
enum class SaveResult { written, no_memory, not_written, stopped, not_a_file };

// The largest file the classic layout holds: every offset is 32 bits, and
// libtiff refuses any datum that would end beyond.
inline constexpr std::uint64_t classic_tiff_limit = 0xFFFFFFFFu;

// The compressed bytes of strips written straight through that wait for
// the file to come to them: a worker whose strip is not the next to be
// written holds its bytes within the save's budget, and beyond it waits for
// its turn. Strips compress side by side only while the budget holds the
// strips ahead of the one being written: a colour scanline of 20,000,000
// pixels of an enlarged photograph compresses to about 10 MB. So the budget
// is this much a worker, up to a bound for the save (most_held_bytes),
// whatever the processors.
inline constexpr std::size_t held_bytes_per_worker = std::size_t{16} << 20;

// The sizes a save holds to: the size from which on the file is written as
// BigTIFF, and the compressed bytes a worker may hold of strips waiting for
// their turn (0 for none). Every save of the tool and the library keeps
// these defaults; smaller ones reach the BigTIFF and waiting paths with
// small pictures.
struct SaveLimits {
  std::uint64_t classic_limit = classic_tiff_limit;
  std::size_t held_per_worker = held_bytes_per_worker;
};

// Writes the picture as TIFF, byte for byte the file the library's save
// writes for the same bitmap, to a new temporary file beside `name` on up to
// worker_limit(threads) workers (the calling thread being one of them), no
// more than its strips give work for, and renames it onto `name` once it is
// complete, checked and synced. The bytes do not depend on `threads`. Rows
// are produced, compressed and written a few strips at a time, never the
// whole picture at once; as many workers run as memory is had for. A
// picture whose classic TIFF file would pass 4 GiB is written as BigTIFF
// (the strips the classic attempt wrote are kept, the rest produced); the
// library's save would cut it short. On failure nothing is left behind and
// any earlier file of that name is untouched. Safe to call from many
// threads at once.
//
// It says how it ended, under the caller's watch: each worker looks at its
// flag before each chunk it claims and between the pieces of a strip written
// straight through, and the calling thread tells its progress there. A
// stopped save leaves no file, as any failed one.
SaveResult save_streamed(const TiffPicture& picture, const char* name, unsigned threads, RowProducer producer,
                         const common::CallWatch& watch = {}, const SaveLimits& limits = {});

}  // namespace tezmor::tiff
