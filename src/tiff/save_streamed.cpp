// The streamed save: workers produce the rows of a chunk of whole strips,
// compress them on their own encoders, and the chunk ring hands them to the
// file in order. A strip too large for a chunk is a chunk of its own, its
// rows produced and compressed in pieces where the producer gives them (the
// workers without a strip of their own producing pieces ahead of its
// encoder), its bytes going straight into the file once the file has come
// to it, and held until then, within a budget, so that several such strips
// compress at once. A strip's bytes depend only on its rows and the file
// receives the strips in strip order, so the file is the same on any
// number of workers. A classic file that would pass its size limit goes on
// as BigTIFF, keeping the strips it has written. A watched save is stopped,
// and tells how far it has come, between chunks and between the pieces of
// a strip written straight through.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#include "chunk_ring.h"
#include "replacing_file.h"
#include "tiff_writer.h"
#include "workers.h"

namespace tezmor::tiff {

namespace {

// --- The pipeline ------------------------------------------------------------

// The caller's watch over a save, across its attempts at the file. The rows
// told never go back, though a BigTIFF attempt produces again the rows
// that the classic one did not keep.
struct SaveWatch {
  const common::CallWatch& watch;
  std::thread::id caller = std::this_thread::get_id();
  std::uint64_t rows_told = 0;  // only the calling thread tells
};

struct SharedPieces;

struct Pipeline {
  const TiffPicture& picture;
  const StripPlan& plan;
  RowProducer producer;
  TIFF* file;
  BufferedFile* output;
  std::uint64_t size_limit;  // of the file's strips, where it is a classic one
  std::size_t held_per_worker;
  ChunkRing ring{};
  // The first chunks whose strips are all in the file; only the worker that
  // holds the file moves it.
  std::uint32_t chunks_in_file = 0;
  // Of strips written straight through, the compressed bytes held before
  // their turn, and the most there may be.
  std::atomic<std::size_t> held_bytes{0};
  std::size_t held_budget = 0;
  SaveWatch* watch = nullptr;
  // Rows produced and compressed in this attempt, or kept from the last.
  std::atomic<std::uint64_t> rows_done{0};
  // Strips written straight through in pieces, being compressed, whose
  // pieces other workers may produce; under the ring's mutex.
  SharedPieces* shared = nullptr;
};

// Between pieces of work: whether the caller has asked the save to stop,
// having told, on the calling thread, how far it has come. The calling
// thread is known by its id rather than as worker 0, since it also comes
// here between the chunks it writes into the file, which may be many in a
// row while the other workers keep completing them.
bool stop_asked_between_pieces(Pipeline& pipeline) {
  SaveWatch& watch = *pipeline.watch;
  if (std::this_thread::get_id() == watch.caller) {
    watch.rows_told = std::max(watch.rows_told, pipeline.rows_done.load(std::memory_order_relaxed));
    common::tell_progress(watch.watch, watch.rows_told, pipeline.picture.height);
  }
  return common::stop_asked(watch.watch);
}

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

// The rows of strip `index`, a chunk of its own.
ChunkRows direct_strip_rows(const Pipeline& pipeline, std::uint32_t index) {
  const std::uint32_t first = index * pipeline.plan.rows_per_strip;
  return {first, static_cast<std::uint32_t>(std::min<std::uint64_t>(
                     pipeline.picture.height, std::uint64_t{first} + pipeline.plan.rows_per_strip))};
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
        encode_strip(encoder, rows.data() + (row - first) * plan.stride, strip_rows * plan.stride, &chunk->compressed);
    if (bytes == 0) return false;
    chunk->strip_bytes.push_back(bytes);
  }
  pipeline.rows_done.fetch_add(end - first, std::memory_order_relaxed);
  return true;
}

// A strip written straight through, as it is compressed: held in its slot
// until its turn, then into the file.
struct DirectStrip {
  Pipeline* pipeline;
  std::uint32_t strip;
  Chunk* slot;
  bool through;  // it holds the file
  Outcome outcome;
};

// Appends a piece to the strip in the file: libtiff adds it to the strip's
// byte count; nothing else writes to the file meanwhile.
Outcome append_to_strip(Pipeline& pipeline, std::uint32_t strip, const std::uint8_t* bytes, std::size_t count) {
  if (pipeline.output->size + count > pipeline.size_limit) return Outcome::too_large_for_classic;
  if (TIFFWriteRawStrip(pipeline.file, strip, const_cast<std::uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
          static_cast<tmsize_t>(count) ||
      pipeline.output->failed)
    return Outcome::failed;
  return Outcome::written;
}

// The held pieces given back, their share of the budget with them.
void release_held(Pipeline& pipeline, Chunk& slot) {
  std::size_t bytes = 0;
  for (const auto& piece : slot.held) bytes += piece.size();
  slot.held.clear();
  pipeline.held_bytes -= bytes;
}

// The strip's held pieces into the file, in order.
Outcome write_held_pieces(Pipeline& pipeline, std::uint32_t strip, Chunk& slot) {
  Outcome outcome = Outcome::written;
  for (const auto& piece : slot.held)
    if (outcome == Outcome::written) outcome = append_to_strip(pipeline, strip, piece.data(), piece.size());
  release_held(pipeline, slot);
  return outcome;
}

// Holds a piece in the slot if the budget has room for it and memory is had.
bool hold_piece(DirectStrip& direct, const std::uint8_t* bytes, std::size_t count) {
  Pipeline& pipeline = *direct.pipeline;
  if (pipeline.held_bytes.fetch_add(count) + count > pipeline.held_budget) {
    pipeline.held_bytes -= count;
    return false;
  }
  try {
    direct.slot->held.emplace_back(bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    pipeline.held_bytes -= count;
    return false;
  }
  return true;
}

// The encoder's sink: the file once it is the strip's turn, the held
// pieces before; beyond the budget the strip waits for its turn.
bool hold_or_write(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto& direct = *static_cast<DirectStrip*>(context);
  Pipeline& pipeline = *direct.pipeline;
  if (!direct.through) {
    RingLock lock(pipeline.ring.mutex);
    if (pipeline.ring.outcome != Outcome::written) return false;
    direct.through = take_turn(pipeline.ring, direct.strip);
    if (!direct.through) {
      lock.unlock();
      if (hold_piece(direct, bytes, count)) return true;
      lock.lock();
      if (!wait_for_turn(pipeline.ring, lock, direct.strip)) return false;
      direct.through = true;
    }
    lock.unlock();
    direct.outcome = write_held_pieces(pipeline, direct.strip, *direct.slot);
    if (direct.outcome != Outcome::written) return false;
  }
  direct.outcome = append_to_strip(pipeline, direct.strip, bytes, count);
  return direct.outcome == Outcome::written;
}

// A strip written straight through in pieces, open to the workers that have
// no strip of their own left: they produce its pieces ahead of its encoder,
// which takes them in order, so that a picture of a few wide scanlines is
// resampled on every worker while each strip's compression stays serial.
// Piece p is row first_row + p / per_row, columns (p % per_row) *
// piece_columns on. Each helper holds the piece it produced in its own rows
// until the encoder has taken it. All of it under the ring's mutex.
constexpr unsigned pieces_ahead = 16;

struct SharedPieces {
  std::uint32_t first_row, per_row;
  std::uint64_t count;
  std::uint64_t claimed = 0, taken = 0;          // pieces claimed by anyone, and taken by the encoder
  const std::uint8_t* ready[pieces_ahead] = {};  // piece p's bytes at p % pieces_ahead, once produced by a helper
  unsigned helpers = 0;                          // workers producing or holding one of its pieces
  bool closed = false;
  SharedPieces* next = nullptr;
};

std::uint32_t piece_row(const SharedPieces& strip, std::uint64_t piece) {
  return strip.first_row + static_cast<std::uint32_t>(piece / strip.per_row);
}

// Columns `*first` to the returned end of the piece.
std::uint32_t piece_columns(const StripPlan& plan, const SharedPieces& strip, std::uint64_t piece,
                            std::uint32_t* first) {
  *first = static_cast<std::uint32_t>(piece % strip.per_row) * plan.piece_columns;
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.width, std::uint64_t{*first} + plan.piece_columns));
}

// The piece's bytes, at `rows`; the count returned.
std::size_t produce_piece(Pipeline& pipeline, const SharedPieces& strip, std::uint64_t piece, unsigned worker,
                          std::uint8_t* rows) {
  const StripPlan& plan = pipeline.plan;
  std::uint32_t first;
  const std::uint32_t end = piece_columns(plan, strip, piece, &first);
  pipeline.producer.produce_columns(pipeline.producer.context, worker, piece_row(strip, piece), first, end, rows);
  return std::size_t{end - first} * (plan.stride / plan.width);
}

void open_to_helpers(Pipeline& pipeline, SharedPieces* strip) {
  strip->next = pipeline.shared;
  pipeline.shared = strip;
}

// Once the encoder is done with the strip, compressed or not: no helper
// claims from it, and every one lets it go before it ends.
void close_to_helpers(Pipeline& pipeline, SharedPieces* strip, RingLock& lock) {
  SharedPieces** link = &pipeline.shared;
  while (*link != strip) link = &(*link)->next;
  *link = strip->next;
  strip->closed = true;
  pipeline.ring.changed.notify_all();
  pipeline.ring.changed.wait(lock, [&] { return strip->helpers == 0; });
}

// The encoder's next piece: its own to produce when no helper has claimed
// it, else the helper's once produced.
const std::uint8_t* take_piece(Pipeline& pipeline, SharedPieces& strip, std::uint64_t piece, unsigned worker,
                               std::uint8_t* rows, std::size_t* bytes) {
  RingLock lock(pipeline.ring.mutex);
  if (strip.claimed == piece) {
    ++strip.claimed;
    lock.unlock();
    *bytes = produce_piece(pipeline, strip, piece, worker, rows);
    return rows;
  }
  const std::uint8_t*& ready = strip.ready[piece % pieces_ahead];
  pipeline.ring.changed.wait(lock, [&] { return ready != nullptr; });
  const std::uint8_t* taken = ready;
  ready = nullptr;
  std::uint32_t first;
  *bytes = std::size_t{piece_columns(pipeline.plan, strip, piece, &first) - first} *
           (pipeline.plan.stride / pipeline.plan.width);
  return taken;
}

// The piece compressed: its helper, and the room ahead, are free.
void piece_taken(Pipeline& pipeline, SharedPieces& strip, std::uint64_t piece) {
  const RingLock lock(pipeline.ring.mutex);
  strip.taken = piece + 1;
  pipeline.ring.changed.notify_all();
}

// The open strip with a piece to claim within pieces_ahead of its encoder.
SharedPieces* strip_to_help(Pipeline& pipeline) {
  SharedPieces* strip = pipeline.shared;
  while (strip && !(strip->claimed < strip->count && strip->claimed - strip->taken < pieces_ahead)) strip = strip->next;
  return strip;
}

// A worker with every strip claimed produces pieces of the strips still
// being compressed until none is left or the save stops. The calling thread
// among them tells the progress between its pieces, as it does between
// chunks.
void help_with_pieces(Pipeline& pipeline, unsigned worker, std::vector<std::uint8_t>& rows, RingLock& lock) {
  ChunkRing& ring = pipeline.ring;
  for (;;) {
    lock.unlock();
    const bool stop = stop_asked_between_pieces(pipeline);
    lock.lock();
    if (stop) stop_ring(ring, Outcome::stopped);
    // Looked at under the lock held to the wait below, so that the last
    // strip's closing is never missed.
    if (ring.outcome != Outcome::written || !pipeline.shared) return;
    SharedPieces* strip = strip_to_help(pipeline);
    if (!strip) {
      ring.changed.wait(lock);
      continue;
    }
    const std::uint64_t piece = strip->claimed++;
    ++strip->helpers;
    lock.unlock();
    produce_piece(pipeline, *strip, piece, worker, rows.data());
    lock.lock();
    strip->ready[piece % pieces_ahead] = rows.data();
    ring.changed.notify_all();
    ring.changed.wait(lock, [&] { return strip->taken > piece || strip->closed; });
    --strip->helpers;
    ring.changed.notify_all();
  }
}

// Produces and compresses strip `index`, a chunk of its own, a piece at a
// time; the compressed count, 0 on failure or when the caller asks the save
// to stop between pieces.
std::uint64_t compress_direct(Pipeline& pipeline, StripEncoder* encoder, std::uint32_t index,
                              std::vector<std::uint8_t>& rows, DirectStrip& direct, SharedPieces& shared,
                              unsigned worker) {
  const StripPlan& plan = pipeline.plan;
  const RowProducer& producer = pipeline.producer;
  const auto [first, end] = direct_strip_rows(pipeline, index);
  if (!start_strip(encoder, end - first, lzw::LzwSink{hold_or_write, &direct})) return 0;
  bool going = true;
  if (!plan.in_pieces) {
    producer.produce(producer.context, worker, first, end, rows.data(), plan.stride);
    going = encoder->lzw.add(rows.data(), (end - first) * plan.stride);
  }
  for (std::uint64_t piece = 0; plan.in_pieces && going && piece < shared.count; ++piece) {
    if (stop_asked_between_pieces(pipeline)) {
      direct.outcome = Outcome::stopped;
      return 0;
    }
    std::size_t bytes;
    const std::uint8_t* piece_bytes = take_piece(pipeline, shared, piece, worker, rows.data(), &bytes);
    going = encoder->lzw.add(piece_bytes, bytes);
    piece_taken(pipeline, shared, piece);
    if (going && (piece + 1) % shared.per_row == 0) pipeline.rows_done.fetch_add(1, std::memory_order_relaxed);
  }
  if (!plan.in_pieces && going) pipeline.rows_done.fetch_add(end - first, std::memory_order_relaxed);
  return encoder->lzw.finish();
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
Outcome write_chunk(void* context, std::uint32_t index, Chunk& chunk) {
  Pipeline& pipeline = *static_cast<Pipeline*>(context);
  if (stop_asked_between_pieces(pipeline)) return Outcome::stopped;
  if (pipeline.plan.direct) {
    const Outcome outcome = write_held_pieces(pipeline, index, chunk);
    if (outcome == Outcome::written) pipeline.chunks_in_file = index + 1;
    return outcome;
  }
  std::uint32_t strip = index * pipeline.plan.strips_per_chunk;
  const std::uint8_t* bytes = chunk.compressed.data();
  for (const std::uint64_t count : chunk.strip_bytes) {
    if (pipeline.output->size + count > pipeline.size_limit) return Outcome::too_large_for_classic;
    if (TIFFWriteRawStrip(pipeline.file, strip++, const_cast<std::uint8_t*>(bytes), static_cast<tmsize_t>(count)) !=
        static_cast<tmsize_t>(count))
      return Outcome::failed;
    bytes += count;
  }
  if (pipeline.output->failed) return Outcome::failed;
  pipeline.chunks_in_file = index + 1;
  return Outcome::written;
}

// A strip written straight through, from its claim until it is in the file
// or complete in its slot.
void work_on_direct(Pipeline& pipeline, StripEncoder* encoder, std::uint32_t index, std::vector<std::uint8_t>& rows,
                    unsigned worker, RingLock& lock) {
  ChunkRing& ring = pipeline.ring;
  Chunk& slot = ring.slots[index % ring.slots.size()];
  DirectStrip direct{&pipeline, index, &slot, false, Outcome::written};
  const StripPlan& plan = pipeline.plan;
  const auto [first, end] = direct_strip_rows(pipeline, index);
  SharedPieces shared{first, (plan.width - 1) / plan.piece_columns + 1, 0};
  shared.count = std::uint64_t{end - first} * shared.per_row;
  if (plan.in_pieces) open_to_helpers(pipeline, &shared);
  lock.unlock();
  const bool compressed = compress_direct(pipeline, encoder, index, rows, direct, shared, worker) != 0;
  const Outcome outcome = compressed                           ? Outcome::written
                          : direct.outcome != Outcome::written ? direct.outcome
                                                               : Outcome::failed;
  if (!direct.through && !compressed) release_held(pipeline, slot);
  lock.lock();
  if (plan.in_pieces) close_to_helpers(pipeline, &shared, lock);
  if (direct.through) {
    if (compressed) pipeline.chunks_in_file = index + 1;
    end_turn(ring, lock, outcome, write_chunk, &pipeline);
  } else if (compressed) {
    complete_chunk(ring, lock, index, write_chunk, &pipeline);
  } else {
    stop_ring(ring, outcome);
  }
}

// What one worker compresses with. All of it is had before any worker
// starts, worker by worker, so that memory that runs out means fewer
// workers rather than a failed save.
struct WorkerMemory {
  StripEncoder encoder;
  std::vector<std::uint8_t> rows;  // one chunk's rows
};

struct Workers {
  std::unique_ptr<WorkerMemory[]> memory;
  unsigned count = 0;  // those whose memory is all there
};

void work(Pipeline& pipeline, unsigned worker, WorkerMemory& memory) {
  ChunkRing& ring = pipeline.ring;
  RingLock lock(ring.mutex);
  std::uint32_t index;
  for (;;) {
    // The caller's progress is told without the ring's lock, which every
    // worker needs.
    lock.unlock();
    const bool stop = stop_asked_between_pieces(pipeline);
    lock.lock();
    if (stop) {
      stop_ring(ring, Outcome::stopped);
      break;
    }
    if (!claim_chunk(ring, lock, &index)) break;
    if (pipeline.plan.direct) {
      work_on_direct(pipeline, &memory.encoder, index, memory.rows, worker, lock);
      continue;
    }
    Chunk& chunk = ring.slots[index % ring.slots.size()];
    lock.unlock();
    const bool compressed = compress_chunk_or_fail(pipeline, &memory.encoder, index, memory.rows, &chunk, worker);
    lock.lock();
    if (!compressed) {
      stop_ring(ring, Outcome::failed);
      break;
    }
    complete_chunk(ring, lock, index, write_chunk, &pipeline);
  }
  if (pipeline.plan.in_pieces) help_with_pieces(pipeline, worker, memory.rows, lock);
}

// Each chunk's buffers hold the most its strips can take, so that a worker
// never asks for memory while it compresses.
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
    if (!open_strip_encoder(&worker.encoder, pipeline->picture, plan.rows_per_strip)) return false;
    worker.rows.resize(chunk_rows_bytes(plan));
    for (unsigned c = 0; c < chunks_in_flight_per_worker; ++c) {
      Chunk chunk;
      if (!plan.direct) chunk.compressed.reserve(compressed_bound(plan));
      chunk.strip_bytes.reserve(plan.strips_per_chunk);
      pipeline->ring.slots.push_back(std::move(chunk));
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
  workers.count = common::prepare_workers(wanted, prepare_worker, &preparation);
  // Only whole workers count, so that the chunks in flight stay as many per
  // worker.
  pipeline.ring.slots.resize(std::size_t{workers.count} * chunks_in_flight_per_worker);
  pipeline.held_budget = std::min(std::size_t{workers.count} * pipeline.held_per_worker, most_held_bytes);
  return workers;
}

void work_on(void* context, unsigned index) {
  auto& [pipeline, workers] = *static_cast<PreparedWorkers*>(context);
  work(*pipeline, index, workers->memory[index]);
}

// The room a directory of `strips` strips needs at most, beyond the strips.
std::uint64_t directory_bound(std::uint32_t strips) { return 4096 + 16 * std::uint64_t{strips}; }

// The chunks the file does not have yet, on as many workers as memory is
// had for.
Outcome write_remaining_chunks(Pipeline& pipeline) {
  if (pipeline.ring.next_to_write == pipeline.plan.chunks) return Outcome::written;
  Workers workers = prepare_writer_workers(pipeline, pipeline.plan.workers);
  if (workers.count == 0) return Outcome::no_memory;
  PreparedWorkers prepared{&pipeline, &workers};
  common::run_workers(workers.count, work_on, &prepared);
  const Outcome outcome = pipeline.ring.outcome;
  return outcome == Outcome::written && pipeline.ring.next_to_write != pipeline.plan.chunks ? Outcome::failed : outcome;
}

// Whether the classic file cannot hold the picture: it has passed its
// limit, or it was not written and its directory might have passed it.
bool too_large_for_classic(const BufferedFile& output, bool written, std::uint64_t strips_end, const StripPlan& plan,
                           std::uint64_t classic_limit) {
  return output.size > classic_limit || (!written && strips_end + directory_bound(plan.strips) > classic_limit);
}

// A classic file the picture proved too large for, its whole strips kept for
// the BigTIFF one.
Outcome give_up_classic(TIFF* file, BufferedFile* output, const Pipeline& pipeline, KeptStrips* kept) {
  const bool flushed = keep_strips(file, output, pipeline.plan, pipeline.chunks_in_file, kept);
  TIFFCleanup(file);
  return flushed ? Outcome::too_large_for_classic : Outcome::failed;
}

// The BigTIFF file's first strips, those a classic attempt kept, where its
// plan is the classic one's; the chunks after them are still to do.
bool write_kept(TIFF* file, KeptStripReader* reader, const KeptStrips& kept, Pipeline& pipeline) {
  if (kept.chunks == 0 || kept.rows_per_strip != pipeline.plan.rows_per_strip ||
      kept.strips_per_chunk != pipeline.plan.strips_per_chunk)
    return true;
  if (!write_kept_strips(file, reader, kept) || pipeline.output->failed) return false;
  *reader = KeptStripReader{};  // its blocks, given back before the workers take theirs
  pipeline.ring.next_to_claim = pipeline.ring.next_to_write = pipeline.chunks_in_file = kept.chunks;
  pipeline.rows_done = std::min<std::uint64_t>(
      pipeline.picture.height, std::uint64_t{kept.chunks} * kept.strips_per_chunk * kept.rows_per_strip);
  return true;
}

// Classic unless `big`. A classic file too large for its limit leaves its
// whole strips in `*kept`; a BigTIFF one takes them from there.
Outcome write_tiff(int descriptor, BackgroundSync* sync, const TiffPicture& picture, unsigned threads,
                   RowProducer producer, bool big, const SaveLimits& limits, KeptStrips* kept, SaveWatch* watch) {
  const std::uint64_t classic_limit = limits.classic_limit;
  KeptStripReader reader;
  if (big && kept->chunks > 0 && !start_reading_kept_strips(&reader, descriptor, kept)) return Outcome::failed;
  BufferedFile output{descriptor, sync, {}};
  output.buffer.reserve(file_buffer_bytes);
  TiffErrors errors;
  TIFF* file = open_tiff_for_writing(&output, buffered_file_procs, big, &errors);
  if (!file) return Outcome::failed;
  const std::uint32_t rows_per_strip = describe_picture(file, picture);
  if (rows_per_strip == 0) {
    TIFFCleanup(file);
    return Outcome::failed;
  }
  const bool pieces = producer.produce_columns && lzw::lzw_codec_takes_pieces(lzw::lzw_codec_from_environment());
  const StripPlan plan = plan_strips(picture, rows_per_strip, threads, pieces ? producer.column_piece : 0);
  Pipeline pipeline{picture, plan, producer, file, &output, big ? UINT64_MAX : classic_limit, limits.held_per_worker};
  pipeline.watch = watch;
  pipeline.ring.chunks = plan.chunks;
  if (big && !write_kept(file, &reader, *kept, pipeline)) {
    TIFFCleanup(file);
    return Outcome::failed;
  }
  const Outcome outcome = write_remaining_chunks(pipeline);
  if (outcome == Outcome::too_large_for_classic) return give_up_classic(file, &output, pipeline, kept);
  if (outcome != Outcome::written) {
    TIFFCleanup(file);
    return outcome;
  }
  // The directory follows the strips, as in the library's files.
  const std::uint64_t strips_end = output.size;
  const bool flushed = TIFFFlush(file) == 1;
  if (!big && too_large_for_classic(output, flushed && !errors.seen, strips_end, plan, classic_limit))
    return give_up_classic(file, &output, pipeline, kept);
  TIFFClose(file);
  const bool written = flush_buffer(&output) && flushed && !errors.seen;
  if (!big && too_large_for_classic(output, written, strips_end, plan, classic_limit))
    return Outcome::too_large_for_classic;
  // A BigTIFF file written over a classic attempt ends where its own bytes do.
  if (big && written && ftruncate(descriptor, static_cast<off_t>(output.size)) != 0) return Outcome::failed;
  return written ? Outcome::written : Outcome::failed;
}

struct StreamedSave {
  const TiffPicture& picture;
  unsigned threads;
  RowProducer producer;
  SaveLimits limits;
  SaveWatch watch;
  Outcome outcome;
};

Outcome write_both_layouts(int descriptor, BackgroundSync* sync, StreamedSave& save) {
  KeptStrips kept;
  const Outcome classic =
      write_tiff(descriptor, sync, save.picture, save.threads, save.producer, false, save.limits, &kept, &save.watch);
  if (classic != Outcome::too_large_for_classic) return classic;
  // Gone on with as BigTIFF, which only such pictures get.
  return write_tiff(descriptor, sync, save.picture, save.threads, save.producer, true, save.limits, &kept, &save.watch);
}

// One background sync over both layouts: the strips a BigTIFF file keeps
// were synced, or failed to be, in the classic attempt.
Outcome write_streamed_content_or_fail(int descriptor, StreamedSave& save) {
  BackgroundSync sync(descriptor);
  const Outcome outcome = write_both_layouts(descriptor, &sync, save);
  const int error = sync.finish();
  if (outcome != Outcome::written || error == 0) return outcome;
  errno = error;
  return Outcome::failed;
}

// The file's buffer and the chunks in flight are allocated before any worker
// starts; without that memory, the save has no worker.
bool write_streamed_content(int descriptor, void* context) {
  auto& save = *static_cast<StreamedSave*>(context);
  try {
    save.outcome = write_streamed_content_or_fail(descriptor, save);
  } catch (const std::bad_alloc&) {
    save.outcome = Outcome::no_memory;
  }
  return save.outcome == Outcome::written;
}

// A complete file waits, synced, for the caller to let it take its name.
bool may_take_name(void* context) {
  auto& save = *static_cast<StreamedSave*>(context);
  const common::CallWatch& watch = save.watch.watch;
  while (common::held(watch) && !common::stop_asked(watch)) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (!common::stop_asked(watch)) return true;
  save.outcome = Outcome::stopped;
  return false;
}

}  // namespace

namespace {

// A file size limit must fail the save on every count of workers, never end
// the process. A write past the limit sends SIGXFSZ to the thread that
// makes it, whose default action ends the process: helper threads keep it
// blocked, and the calling thread blocks it for the save. A signal the save
// raised is then taken off before the thread's mask is put back; one sent
// from elsewhere meanwhile is raised again. A thread that had it blocked
// already keeps what it gets, as from any write of its own.
class FileSizeSignalHeld {
 public:
  FileSizeSignalHeld() {
    const sigset_t signal = file_size_signal();
    held_ = pthread_sigmask(SIG_BLOCK, &signal, &before_) == 0 && sigismember(&before_, SIGXFSZ) == 0;
    pending_before_ = held_ && pending_now();
  }
  ~FileSizeSignalHeld() {
    if (!held_) return;
    bool from_elsewhere = false;
    if (!pending_before_ && pending_now()) {
      const sigset_t signal = file_size_signal();
      siginfo_t info{};
      const timespec at_once{0, 0};
      from_elsewhere = sigtimedwait(&signal, &info, &at_once) == SIGXFSZ && info.si_pid != getpid();
    }
    pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    if (from_elsewhere) kill(getpid(), SIGXFSZ);
  }
  FileSizeSignalHeld(const FileSizeSignalHeld&) = delete;
  FileSizeSignalHeld& operator=(const FileSizeSignalHeld&) = delete;

 private:
  static sigset_t file_size_signal() {
    sigset_t signal;
    sigemptyset(&signal);
    sigaddset(&signal, SIGXFSZ);
    return signal;
  }
  static bool pending_now() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGXFSZ) == 1;
  }

  sigset_t before_;
  bool held_, pending_before_;
};

}  // namespace

SaveResult save_streamed(const TiffPicture& picture, const char* name, unsigned threads, RowProducer producer,
                         const common::CallWatch& watch, const SaveLimits& limits) {
  if (picture.width == 0 || picture.height == 0 || (picture.channels != 1 && picture.channels != 3) ||
      (picture.min_is_white && picture.channels != 1))
    return SaveResult::not_written;
  StreamedSave save{picture, common::worker_limit(threads), producer, limits, SaveWatch{watch}, Outcome::failed};
  const FileSizeSignalHeld held;
  switch (common::replace_file(name, write_streamed_content, &save, watch.hold ? may_take_name : nullptr)) {
    case common::Replacement::replaced: return SaveResult::written;
    case common::Replacement::not_a_file: return SaveResult::not_a_file;
    case common::Replacement::failed: break;
  }
  switch (save.outcome) {
    case Outcome::no_memory: return SaveResult::no_memory;
    case Outcome::stopped: return SaveResult::stopped;
    default: return SaveResult::not_written;
  }
}

}  // namespace tezmor::tiff
