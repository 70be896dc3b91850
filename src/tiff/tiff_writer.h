// The pieces of the streamed TIFF writer that its files share.
#pragma once

#include <pthread.h>
#include <tiffio.h>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "libtiff_client.h"
#include "lzw_encoder.h"
#include "writer.h"

namespace tezmor::tiff {

// --- Layout ----------------------------------------------------------------

// Whether libtiff reported an error on one TIFF. Its handlers are per file, so
// that each writer sees its own errors and nothing reaches standard error.
struct TiffErrors {
  bool seen = false;
};

using TiffClientProcs = lzw::LibtiffClientProcs;

// Opens a TIFF over `handle` for writing, little-endian on every machine,
// classic or BigTIFF, its errors noted in `*errors`. Null on failure.
TIFF* open_tiff_for_writing(thandle_t handle, const TiffClientProcs& procs, bool big, TiffErrors* errors);

// Sets the tags the imaging library's save sets for such a picture, rows per
// strip included, and returns the rows per strip; 0 when libtiff refuses any.
// The same picture gives the same tags and rows per strip on every TIFF.
std::uint32_t describe_picture(TIFF* tiff, const TiffPicture& picture);

// --- Compressing strips ----------------------------------------------------

// One worker's compressor: its encoder, whose tables it keeps from strip to
// strip, and the picture's layout.
struct StripEncoder {
  lzw::LzwStripEncoder lzw;
  unsigned samples_per_pixel = 0;
  std::size_t scanline_bytes = 0;
};

// Readies the encoder for the picture's strips of `rows_per_strip` rows,
// everything they will ask for had: false when memory runs out.
bool open_strip_encoder(StripEncoder* encoder, const TiffPicture& picture, std::uint32_t rows_per_strip);

// Compresses one strip from `size` bytes of file-order rows, which stay as
// they are, and appends it to `*sink`; the compressed byte count, or 0 on
// failure.
std::uint64_t encode_strip(StripEncoder* encoder, const std::uint8_t* rows, std::size_t size,
                           std::vector<std::uint8_t>* sink);

// A strip of `rows` scanlines in pieces: the encoder's add and finish follow.
bool start_strip(StripEncoder* encoder, std::uint32_t rows, lzw::LzwSink sink);

// --- The output file -----------------------------------------------------------

// The bytes gathered before each write to the file.
inline constexpr std::size_t file_buffer_bytes = 1 << 20;

// The file's data synced on a thread of its own while the file grows, a
// sync for every sync_step_bytes written, so that the final sync, which the
// caller waits for, finds little left. Handing each range to the kernel for
// write-back starts the writing at once, but only a sync has the disk write
// out its own cache, and that was most of the final sync's wait: 36 ms of
// 37 for the 48.7 MB of scripts/bench-whole-run's picture at 2, the data
// long written back (a sync at the end, half a second after the last write,
// took as long). A sync that fails here is reported by finish(): the final
// sync would not report that error again.
class BackgroundSync {
 public:
  explicit BackgroundSync(int descriptor) : descriptor_(descriptor) {}
  ~BackgroundSync() { finish(); }
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // After `bytes` more of the file are written.
  void written(std::size_t bytes);
  // Waits for the syncs asked for and ends the thread; the error of the
  // first sync that failed, 0 if none did.
  int finish();

 private:
  static void* run(void* self);
  void serve();

  int descriptor_;
  std::uint64_t unsynced_ = 0;
  bool started_ = false, unstartable_ = false;
  pthread_t thread_{};
  std::mutex mutex_;
  std::condition_variable wanted_;
  bool sync_wanted_ = false, ending_ = false;
  int error_ = 0;
};

inline constexpr std::uint64_t sync_step_bytes = std::uint64_t{4} << 20;

// The temporary file as libtiff sees it (buffered_file_procs over a handle
// to this), written through a buffer. `failed` once any write has failed.
struct BufferedFile {
  int descriptor;
  BackgroundSync* sync;
  std::vector<std::uint8_t> buffer;  // bytes for buffer_start onwards
  std::uint64_t buffer_start = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;  // the end of everything written
  bool failed = false;
};

extern const TiffClientProcs buffered_file_procs;

// Writes what the buffer holds; false once any write has failed.
bool flush_buffer(BufferedFile* file);

// --- Strips and chunks ---------------------------------------------------------

// How the picture's rows fall into strips and the strips into chunks, the
// pieces of work of the save's workers, and how many workers the save takes.
struct StripPlan {
  std::size_t stride;  // bytes of one scanline
  std::uint32_t rows_per_strip, strips, strips_per_chunk, chunks;
  // Each chunk one strip so large that it goes from its encoder straight
  // into the file once the file has come to it, instead of waiting whole,
  // compressed, in a chunk's buffer.
  bool direct;
  // Rows produced and compressed in pieces of piece_columns columns, about a
  // chunk's worth: strips written straight through whose producer gives
  // pieces of columns. Otherwise the pieces are whole rows.
  bool in_pieces;
  std::uint32_t width, piece_columns;
  unsigned workers;
};

// The plan for `threads` workers at most: no more workers than chunks, but
// where strips are produced in pieces, which any worker produces; and, for
// strips written straight through that are produced whole, no more than
// keep the rows in flight within the memory that as many chunks of the
// usual size would take. `column_piece` is the producer's, 0 for one that
// gives whole rows only.
StripPlan plan_strips(const TiffPicture& picture, std::uint32_t rows_per_strip, unsigned threads,
                      std::uint32_t column_piece);

// The uncompressed bytes of one chunk's rows (of a piece of them, where rows
// come in pieces), and the most its strips can take compressed.
std::size_t chunk_rows_bytes(const StripPlan& plan);
std::size_t compressed_bound(const StripPlan& plan);

// Chunks being produced, compressed or waiting for their turn in the file,
// per worker: one at work and one waiting lets a worker go on while an
// earlier chunk is still being written. This bounds the memory of a save.
inline constexpr unsigned chunks_in_flight_per_worker = 2;

// The bound of a save's held bytes (SaveLimits::held_per_worker a worker),
// whatever the processors.
inline constexpr std::size_t most_held_bytes = std::size_t{96} << 20;

// --- Going on as BigTIFF -----------------------------------------------------

// The whole strips a classic attempt left in its file, one after another
// from the end of its header: those of its first `chunks` chunks, under the
// plan of those rows per strip and strips per chunk.
struct KeptStrips {
  std::uint32_t rows_per_strip = 0, strips_per_chunk = 0, chunks = 0;
  std::vector<std::uint64_t> strip_bytes;  // 8 bytes a kept strip
};

// Notes the strips of the first `chunks` chunks that the classic `file`
// holds and puts what `output` still buffers on disk; keeps none where
// libtiff's record of them is not as the writer wrote them or memory runs
// out. False when the buffer cannot be written.
bool keep_strips(TIFF* file, BufferedFile* output, const StripPlan& plan, std::uint32_t chunks, KeptStrips* kept);

// Reads the kept strips back while a BigTIFF file is written over them, a
// block ahead of the one being rewritten.
inline constexpr std::size_t kept_block_bytes = 1 << 20;
struct KeptStripReader {
  int descriptor = -1;
  std::uint64_t read_to = 0, end = 0;  // offsets in the file
  std::vector<std::uint8_t> current, next;
  std::size_t used = 0;  // of `current`, handed out
};

// Reads the first blocks; before anything of the BigTIFF file, its header
// too, is written. Keeps no strips where memory for the blocks runs out, and
// is false where reading fails.
bool start_reading_kept_strips(KeptStripReader* reader, int descriptor, KeptStrips* kept);

// Writes the kept strips as the first strips of the BigTIFF `file`.
bool write_kept_strips(TIFF* file, KeptStripReader* reader, const KeptStrips& kept);

}  // namespace tezmor::tiff
