// The ordered ring of chunks in flight between the save's workers and its
// file. Workers claim chunks in index order, compress them in any order, and
// the file receives them in index order.
//
// Its invariants, all under `mutex`:
//  - Chunks next_to_write <= c < next_to_claim are claimed and not yet
//    written; chunk c lives in slot c % slots.size(), and is claimed only
//    once that slot is free: next_to_claim - next_to_write <= slots.size().
//  - A slot's `done` is set when its chunk is complete and cleared once it
//    is in the file.
//  - One worker at a time holds the file (`writing`), and writes only chunk
//    next_to_write, once done, then the next: the file receives the chunks
//    in index order, whoever completes them.
//  - A strip written straight through takes its turn: once next_to_write
//    reaches it and no one holds the file, its worker holds the file while
//    its encoder writes, then moves next_to_write past it and writes the
//    complete chunks after it as complete_chunk does. Until its turn comes
//    the worker holds its compressed bytes in its slot's `held` pieces; a
//    strip complete before its turn is a complete chunk like any other.
//  - Once `outcome` is no longer `written`, nothing is claimed or written,
//    and every worker that waits returns.
// The condition variable wakes every waiter whenever next_to_write moves,
// the file is let go, or the save stops.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

namespace tezmor::tiff {

// no_memory: not even one worker could be prepared; stopped: the caller
// asked the save to stop.
enum class Outcome { written, too_large_for_classic, failed, no_memory, stopped };

struct Chunk {
  std::vector<std::uint8_t> compressed;    // its strips, one after another
  std::vector<std::uint64_t> strip_bytes;  // each strip's share
  // A strip written straight through: its bytes from before its turn, in
  // the pieces its encoder gave them.
  std::vector<std::vector<std::uint8_t>> held;
  bool done = false;
};

struct ChunkRing {
  std::uint32_t chunks = 0;  // in the picture
  std::vector<Chunk> slots;
  std::mutex mutex;
  std::condition_variable changed;
  std::uint32_t next_to_claim = 0, next_to_write = 0;
  bool writing = false;
  Outcome outcome = Outcome::written;
};

using RingLock = std::unique_lock<std::mutex>;

// Waits for a free slot and claims the next chunk into *index; false when
// every chunk is claimed or the save has stopped.
bool claim_chunk(ChunkRing& ring, RingLock& lock, std::uint32_t* index);

// Marks chunk `index` complete. Unless another worker holds the file, this
// one takes it and writes every complete chunk the file waits for, in order,
// with write_chunk(context, index, chunk), the lock let go while it writes;
// write_chunk may empty the chunk's held pieces.
using WriteChunk = Outcome (*)(void* context, std::uint32_t index, Chunk& chunk);
void complete_chunk(ChunkRing& ring, RingLock& lock, std::uint32_t index, WriteChunk write_chunk, void* context);

// A strip written straight through: waits for its turn and takes the file;
// false when the save has stopped. take_turn takes it only if it is its
// turn now. end_turn moves on past the strip and writes the complete chunks
// that follow, as complete_chunk does, before it gives the file back.
bool wait_for_turn(ChunkRing& ring, RingLock& lock, std::uint32_t index);
bool take_turn(ChunkRing& ring, std::uint32_t index);
void end_turn(ChunkRing& ring, RingLock& lock, Outcome outcome, WriteChunk write_chunk, void* context);

// Stops the save with `outcome` (the first one stays) and wakes every waiter.
void stop_ring(ChunkRing& ring, Outcome outcome);

}  // namespace tezmor::tiff
