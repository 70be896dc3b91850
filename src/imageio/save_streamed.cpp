// The streamed save: workers produce the rows of a chunk of whole strips,
// compress them on their own encoders, and whichever worker finishes the
// chunk the file waits for writes every finished chunk in order. A strip's
// bytes depend only on its rows and the file receives the strips in strip
// order, so the file is the same on any number of workers.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "replacing_file.h"
#include "tiff_writer.h"
#include "workers.h"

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

// Chunks being produced, compressed or waiting for their turn in the file,
// per worker: one at work and one waiting lets a worker go on while an
// earlier chunk is still being written. This bounds the memory of a save.
constexpr unsigned chunks_in_flight_per_worker = 2;

// A strip of at least this many bytes (a scanline so wide that it is a strip
// of its own) goes from its encoder straight into the file once the file has
// come to it, instead of waiting whole in a chunk's buffer: the chunks in
// flight would otherwise hold several such scanlines, compressed, at once.
constexpr std::size_t direct_strip_bytes = std::size_t{4} << 20;

// The bytes gathered before each write to the file: libtiff hands over each
// strip, and each piece of the directory, in a call of its own, and a strip
// can be a few hundred bytes.
constexpr std::size_t file_buffer_bytes = 1 << 20;

// --- The output file ---------------------------------------------------------

// The temporary file as libtiff sees it, written through a buffer.
struct BufferedFile {
  int descriptor;
  std::vector<std::uint8_t> buffer;  // bytes for buffer_start onwards
  std::uint64_t buffer_start = 0;
  std::uint64_t position = 0;
  std::uint64_t size = 0;  // the end of everything written
  bool failed = false;
};

bool write_all(int descriptor, const std::uint8_t* bytes, std::size_t count, std::uint64_t offset) {
  while (count > 0) {
    const ssize_t written = pwrite(descriptor, bytes, count, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes += written, count -= static_cast<std::size_t>(written), offset += static_cast<std::uint64_t>(written);
  }
  return true;
}

bool flush_buffer(BufferedFile* file) {
  if (!file->buffer.empty() &&
      !write_all(file->descriptor, file->buffer.data(), file->buffer.size(), file->buffer_start))
    file->failed = true;
  file->buffer.clear();
  return !file->failed;
}

BufferedFile* file_of(thandle_t handle) { return static_cast<BufferedFile*>(handle); }

tmsize_t read_file(thandle_t handle, void* data, tmsize_t size) {
  BufferedFile* file = file_of(handle);
  if (!flush_buffer(file)) return -1;
  const ssize_t got = pread(file->descriptor, data, static_cast<std::size_t>(size), static_cast<off_t>(file->position));
  if (got > 0) file->position += static_cast<std::uint64_t>(got);
  return got;
}

tmsize_t write_file(thandle_t handle, void* data, tmsize_t size) {
  BufferedFile* file = file_of(handle);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  const std::size_t count = static_cast<std::size_t>(size);
  const bool follows_buffer = file->position == file->buffer_start + file->buffer.size();
  if (!follows_buffer || file->buffer.size() + count > file_buffer_bytes) {
    if (!flush_buffer(file)) return -1;
    file->buffer_start = file->position;
  }
  if (count > file_buffer_bytes) {
    if (!write_all(file->descriptor, bytes, count, file->position)) return file->failed = true, -1;
    file->buffer_start += count;
  } else {
    file->buffer.insert(file->buffer.end(), bytes, bytes + count);
  }
  file->position += count;
  file->size = std::max(file->size, file->position);
  return size;
}

toff_t seek_file(thandle_t handle, toff_t offset, int origin) {
  BufferedFile* file = file_of(handle);
  const std::uint64_t base = origin == SEEK_END ? file->size : origin == SEEK_CUR ? file->position : 0;
  file->position = base + offset;
  return file->position;
}

int close_file(thandle_t) { return 0; }

toff_t file_size(thandle_t handle) { return file_of(handle)->size; }

constexpr TiffClientProcs file_procs = {read_file, write_file, seek_file, close_file, file_size};

// --- The pipeline ------------------------------------------------------------

struct Chunk {
  std::vector<std::uint8_t> compressed;    // its strips, one after another
  std::vector<std::uint64_t> strip_bytes;  // each strip's share
  bool done = false;
};

enum class Outcome { written, too_large_for_classic, failed };

// How the picture's rows fall into strips and the strips into chunks.
struct StripPlan {
  std::size_t stride;  // bytes of one scanline
  std::uint32_t rows_per_strip, strips, strips_per_chunk, chunks;
};

StripPlan plan_strips(const TiffPicture& picture, std::uint32_t rows_per_strip, unsigned workers) {
  StripPlan plan{std::size_t{picture.width} * picture.channels, rows_per_strip,
                 (picture.height - 1) / rows_per_strip + 1, 0, 0};
  const std::uint64_t picture_bytes = std::uint64_t{plan.stride} * picture.height;
  const std::size_t target = static_cast<std::size_t>(std::clamp<std::uint64_t>(
      picture_bytes / (std::uint64_t{workers} * chunks_per_worker), smallest_chunk_bytes, chunk_bytes));
  plan.strips_per_chunk =
      static_cast<std::uint32_t>(std::clamp<std::size_t>(target / (plan.stride * rows_per_strip), 1, plan.strips));
  plan.chunks = (plan.strips - 1) / plan.strips_per_chunk + 1;
  return plan;
}

struct Pipeline {
  const TiffPicture& picture;
  const StripPlan& plan;
  RowProducer producer;
  TIFF* file;
  BufferedFile* output;
  std::uint64_t size_limit;  // of the file's strips, where it is a classic one
  bool direct;               // each chunk one strip of at least direct_strip_bytes

  std::mutex mutex{};
  std::condition_variable chunk_written{};
  std::vector<Chunk> chunks{};  // in flight, chunk c in chunks[c % size]
  std::uint32_t next_to_claim = 0, next_to_write = 0;
  bool writing = false;
  Outcome outcome = Outcome::written;
};

// Rows first to end of the file: those of one chunk.
struct ChunkRows {
  std::uint32_t first, end;
};

ChunkRows produce_chunk_rows(Pipeline& pipeline, std::uint32_t index, std::vector<std::uint8_t>& rows,
                             unsigned worker) {
  const StripPlan& plan = pipeline.plan;
  const std::uint32_t first = index * plan.strips_per_chunk * plan.rows_per_strip;
  const std::uint32_t end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
      pipeline.picture.height, first + std::uint64_t{plan.strips_per_chunk} * plan.rows_per_strip));
  pipeline.producer.produce(pipeline.producer.context, worker, first, end, rows.data(), plan.stride);
  return {first, end};
}

bool compress_chunk(Pipeline& pipeline, StripEncoder* encoder, std::uint32_t index, std::vector<std::uint8_t>& rows,
                    Chunk* chunk, unsigned worker) {
  const StripPlan& plan = pipeline.plan;
  const auto [first, end] = produce_chunk_rows(pipeline, index, rows, worker);
  chunk->compressed.clear();
  chunk->strip_bytes.clear();
  // 64 bits, so that the step past the last strip of a picture of nearly
  // 2^32 rows cannot wrap around.
  for (std::uint64_t row = first; row < end; row += plan.rows_per_strip) {
    const std::uint64_t strip_rows = std::min<std::uint64_t>(plan.rows_per_strip, end - row);
    const std::uint64_t bytes =
        encode_strip(encoder, static_cast<std::uint32_t>(row / plan.rows_per_strip),
                     rows.data() + (row - first) * plan.stride, strip_rows * plan.stride, &chunk->compressed);
    if (bytes == 0) return false;
    chunk->strip_bytes.push_back(bytes);
  }
  return true;
}

// A chunk of one large strip, written into the file as it is compressed.
struct DirectStrip {
  Pipeline* pipeline;
  std::uint32_t strip;
  Outcome outcome;
};

bool append_to_file(void* context, std::uint8_t* bytes, std::size_t count) {
  auto& direct = *static_cast<DirectStrip*>(context);
  Pipeline& pipeline = *direct.pipeline;
  if (pipeline.output->size + count > pipeline.size_limit) {
    direct.outcome = Outcome::too_large_for_classic;
    return false;
  }
  // Each piece is appended to the strip, libtiff adding it to the strip's
  // byte count; nothing else writes to the file meanwhile.
  if (TIFFWriteRawStrip(pipeline.file, direct.strip, bytes, static_cast<tmsize_t>(count)) !=
          static_cast<tmsize_t>(count) ||
      pipeline.output->failed) {
    direct.outcome = Outcome::failed;
    return false;
  }
  return true;
}

Outcome compress_into_file(Pipeline& pipeline, StripEncoder* encoder, std::uint32_t index,
                           std::vector<std::uint8_t>& rows, ChunkRows chunk_rows) {
  DirectStrip direct{&pipeline, index, Outcome::written};
  encoder->forward = append_to_file;
  encoder->forward_context = &direct;
  const std::uint64_t bytes =
      encode_strip(encoder, index, rows.data(), (chunk_rows.end - chunk_rows.first) * pipeline.plan.stride, nullptr);
  encoder->forward = nullptr;
  if (bytes == 0 && direct.outcome == Outcome::written) direct.outcome = Outcome::failed;
  return direct.outcome;
}

// Memory that runs out while a chunk is compressed fails the save, as any
// other failure does; nothing may escape a worker.
bool compress_chunk_or_fail(Pipeline& pipeline, StripEncoder* encoder, std::uint32_t index,
                            std::vector<std::uint8_t>& rows, Chunk* chunk, unsigned worker) {
  try {
    return compress_chunk(pipeline, encoder, index, rows, chunk, worker);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

// Appends one chunk's strips to the file; a strip that would end past the
// classic layout's limit stops the classic file.
Outcome write_chunk(Pipeline& pipeline, std::uint32_t index, const Chunk& chunk) {
  std::uint32_t strip = index * pipeline.plan.strips_per_chunk;
  const std::uint8_t* bytes = chunk.compressed.data();
  for (const std::uint64_t count : chunk.strip_bytes) {
    if (pipeline.output->size + count > pipeline.size_limit) return Outcome::too_large_for_classic;
    if (TIFFWriteRawStrip(pipeline.file, strip++, const_cast<std::uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
        static_cast<tmsize_t>(count))
      return Outcome::failed;
    bytes += count;
  }
  return pipeline.output->failed ? Outcome::failed : Outcome::written;
}

void stop(Pipeline& pipeline, Outcome outcome) {
  if (pipeline.outcome == Outcome::written) pipeline.outcome = outcome;
  pipeline.chunk_written.notify_all();
}

// Called with the lock held by the worker that may write: writes the finished
// chunks the file waits for, one by one, the lock let go while each is written.
void write_finished_chunks(Pipeline& pipeline, std::unique_lock<std::mutex>& lock) {
  pipeline.writing = true;
  while (pipeline.outcome == Outcome::written && pipeline.next_to_write < pipeline.plan.chunks) {
    const std::uint32_t index = pipeline.next_to_write;
    Chunk& chunk = pipeline.chunks[index % pipeline.chunks.size()];
    if (!chunk.done) break;
    lock.unlock();
    const Outcome outcome = write_chunk(pipeline, index, chunk);
    lock.lock();
    chunk.done = false;
    ++pipeline.next_to_write;
    if (outcome != Outcome::written) stop(pipeline, outcome);
    pipeline.chunk_written.notify_all();
  }
  pipeline.writing = false;
}

// What one worker compresses with. All of it is had before any worker
// starts, worker by worker, so that memory that runs out means fewer
// workers rather than a failed save.
struct WorkerMemory {
  StripEncoder encoder;            // its TIFF's handle is this very object: never moved
  std::vector<std::uint8_t> rows;  // one chunk's rows
  WorkerMemory() = default;
  WorkerMemory(const WorkerMemory&) = delete;
  WorkerMemory& operator=(const WorkerMemory&) = delete;
  ~WorkerMemory() { close_strip_encoder(&encoder); }
};

struct Workers {
  std::unique_ptr<WorkerMemory[]> memory;
  unsigned count = 0;  // those whose memory is all there
};

void work(Pipeline& pipeline, unsigned worker, WorkerMemory& memory) {
  StripEncoder& encoder = memory.encoder;
  std::vector<std::uint8_t>& rows = memory.rows;
  std::unique_lock<std::mutex> lock(pipeline.mutex);
  for (;;) {
    pipeline.chunk_written.wait(lock, [&] {
      return pipeline.outcome != Outcome::written || pipeline.next_to_claim >= pipeline.plan.chunks ||
             pipeline.next_to_claim < pipeline.next_to_write + pipeline.chunks.size();
    });
    if (pipeline.outcome != Outcome::written || pipeline.next_to_claim >= pipeline.plan.chunks) break;
    const std::uint32_t index = pipeline.next_to_claim++;
    if (pipeline.direct) {
      // Rows are produced on every worker at once; compressing them waits
      // for the file.
      lock.unlock();
      const ChunkRows chunk_rows = produce_chunk_rows(pipeline, index, rows, worker);
      lock.lock();
      pipeline.chunk_written.wait(lock, [&] {
        return pipeline.outcome != Outcome::written || (pipeline.next_to_write == index && !pipeline.writing);
      });
      if (pipeline.outcome != Outcome::written) break;
      pipeline.writing = true;
      lock.unlock();
      const Outcome outcome = compress_into_file(pipeline, &encoder, index, rows, chunk_rows);
      lock.lock();
      pipeline.writing = false;
      ++pipeline.next_to_write;
      if (outcome != Outcome::written) stop(pipeline, outcome);
      pipeline.chunk_written.notify_all();
      continue;
    }
    Chunk& chunk = pipeline.chunks[index % pipeline.chunks.size()];
    lock.unlock();
    const bool compressed = compress_chunk_or_fail(pipeline, &encoder, index, rows, &chunk, worker);
    lock.lock();
    if (!compressed) {
      stop(pipeline, Outcome::failed);
      break;
    }
    chunk.done = true;
    if (!pipeline.writing) write_finished_chunks(pipeline, lock);
  }
}

// Each chunk's buffers hold the most its strips can take, so that a worker
// never asks for memory while it compresses: LZW emits at most one code of at
// most 12 bits per byte, and a strip adds a few codes of its own.
std::size_t compressed_bound(const StripPlan& plan) {
  const std::size_t raw = std::size_t{plan.strips_per_chunk} * plan.rows_per_strip * plan.stride;
  return raw + raw / 2 + raw / 1024 + std::size_t{plan.strips_per_chunk} * 16 + 64;
}

struct PreparedWorkers {
  Pipeline* pipeline;
  Workers* workers;
};

// One worker's memory: the producer's, an encoder, a chunk's rows and the
// chunks in flight that each worker brings.
bool prepare_worker(void* context, unsigned index) {
  auto& [pipeline, workers] = *static_cast<PreparedWorkers*>(context);
  const StripPlan& plan = pipeline->plan;
  const RowProducer& producer = pipeline->producer;
  if (producer.prepare && !producer.prepare(producer.context, index)) return false;
  WorkerMemory& worker = workers->memory[index];
  try {
    if (!open_strip_encoder(&worker.encoder, pipeline->picture)) return false;
    worker.rows.resize(std::size_t{plan.strips_per_chunk} * plan.rows_per_strip * plan.stride);
    if (!warm_strip_encoder(&worker.encoder, pipeline->picture, worker.rows.data())) return false;
    for (unsigned c = 0; c < chunks_in_flight_per_worker; ++c) {
      Chunk chunk;
      if (!pipeline->direct) chunk.compressed.reserve(compressed_bound(plan));
      chunk.strip_bytes.reserve(plan.strips_per_chunk);
      pipeline->chunks.push_back(std::move(chunk));
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

// Up to `wanted` workers' memory, worker by worker until one cannot be had.
Workers prepare_writer_workers(Pipeline& pipeline, unsigned wanted) {
  Workers workers;
  workers.memory.reset(new (std::nothrow) WorkerMemory[wanted]);
  if (!workers.memory) return workers;
  PreparedWorkers preparation{&pipeline, &workers};
  workers.count = prepare_workers(wanted, prepare_worker, &preparation);
  // Only whole workers count, so that the chunks in flight stay as many per
  // worker.
  pipeline.chunks.resize(std::size_t{workers.count} * chunks_in_flight_per_worker);
  return workers;
}

void work_on(void* context, unsigned index) {
  auto& [pipeline, workers] = *static_cast<PreparedWorkers*>(context);
  work(*pipeline, index, workers->memory[index]);
}

// The room a directory of `strips` strips needs at most, beyond the strips.
std::uint64_t directory_bound(std::uint32_t strips) { return 4096 + 16 * std::uint64_t{strips}; }

Outcome write_tiff(int descriptor, const TiffPicture& picture, unsigned threads, RowProducer producer, bool big,
                   std::uint64_t classic_limit) {
  BufferedFile output{descriptor, {}};
  output.buffer.reserve(file_buffer_bytes);
  TiffErrors errors;
  TIFF* file = open_tiff_for_writing(&output, file_procs, big, &errors);
  if (!file) return Outcome::failed;
  const std::uint32_t rows_per_strip = describe_picture(file, picture);
  if (rows_per_strip == 0) {
    TIFFCleanup(file);
    return Outcome::failed;
  }
  const StripPlan plan = plan_strips(picture, rows_per_strip, threads);
  const bool direct =
      plan.strips_per_chunk == 1 && std::size_t{plan.rows_per_strip} * plan.stride >= direct_strip_bytes;
  Pipeline pipeline{picture, plan, producer, file, &output, big ? UINT64_MAX : classic_limit, direct};
  // A worker beyond one per chunk would have nothing to do.
  Workers workers = prepare_writer_workers(pipeline, std::min(threads, plan.chunks));
  if (workers.count == 0) {
    TIFFCleanup(file);
    return Outcome::failed;
  }
  PreparedWorkers prepared{&pipeline, &workers};
  run_workers(workers.count, work_on, &prepared);
  if (pipeline.outcome == Outcome::written && pipeline.next_to_write != plan.chunks) pipeline.outcome = Outcome::failed;
  if (pipeline.outcome != Outcome::written) {
    TIFFCleanup(file);
    return pipeline.outcome;
  }
  // The directory follows the strips, as in the library's files.
  const std::uint64_t strips_end = output.size;
  const bool flushed = TIFFFlush(file) == 1;
  TIFFClose(file);
  const bool written = flush_buffer(&output) && flushed && !errors.seen;
  if (!big && (output.size > classic_limit || (!written && strips_end + directory_bound(plan.strips) > classic_limit)))
    return Outcome::too_large_for_classic;
  return written ? Outcome::written : Outcome::failed;
}

struct StreamedSave {
  const TiffPicture& picture;
  unsigned threads;
  RowProducer producer;
  std::uint64_t classic_limit;
};

bool write_streamed_content_or_fail(int descriptor, void* context) {
  const auto* save = static_cast<const StreamedSave*>(context);
  const Outcome classic =
      write_tiff(descriptor, save->picture, save->threads, save->producer, false, save->classic_limit);
  if (classic != Outcome::too_large_for_classic) return classic == Outcome::written;
  // Begun again as BigTIFF, which only such pictures get.
  if (ftruncate(descriptor, 0) != 0) return false;
  return write_tiff(descriptor, save->picture, save->threads, save->producer, true, save->classic_limit) ==
         Outcome::written;
}

// The file's buffer and the chunks in flight are allocated before any worker
// starts; a save without that memory fails like any other.
bool write_streamed_content(int descriptor, void* context) {
  try {
    return write_streamed_content_or_fail(descriptor, context);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace

bool save_streamed_within(const TiffPicture& picture, const char* name, unsigned threads, RowProducer producer,
                          std::uint64_t classic_limit) {
  if (picture.width == 0 || picture.height == 0 || (picture.channels != 1 && picture.channels != 3) ||
      (picture.min_is_white && picture.channels != 1))
    return false;
  StreamedSave save{picture, std::max(threads, 1u), producer, classic_limit};
  return replace_file(name, write_streamed_content, &save);
}

bool save_streamed(const TiffPicture& picture, const char* name, unsigned threads, RowProducer producer) {
  return save_streamed_within(picture, name, threads, producer, classic_tiff_limit);
}
