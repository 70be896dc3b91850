#include "chunk_ring.h"

namespace tezmor::tiff {

bool claim_chunk(ChunkRing& ring, RingLock& lock, std::uint32_t* index) {
  ring.changed.wait(lock, [&] {
    return ring.outcome != Outcome::written || ring.next_to_claim >= ring.chunks ||
           ring.next_to_claim < ring.next_to_write + ring.slots.size();
  });
  if (ring.outcome != Outcome::written || ring.next_to_claim >= ring.chunks) return false;
  *index = ring.next_to_claim++;
  return true;
}

void stop_ring(ChunkRing& ring, Outcome outcome) {
  if (ring.outcome == Outcome::written) ring.outcome = outcome;
  ring.changed.notify_all();
}

namespace {

// Writes every complete chunk the file waits for, in order, the lock let go
// while it writes, then gives the file back; the caller holds it.
void write_complete_chunks(ChunkRing& ring, RingLock& lock, WriteChunk write_chunk, void* context) {
  while (ring.outcome == Outcome::written && ring.next_to_write < ring.chunks) {
    const std::uint32_t next = ring.next_to_write;
    Chunk& chunk = ring.slots[next % ring.slots.size()];
    if (!chunk.done) break;
    lock.unlock();
    const Outcome outcome = write_chunk(context, next, chunk);
    lock.lock();
    chunk.done = false;
    ++ring.next_to_write;
    if (outcome != Outcome::written) stop_ring(ring, outcome);
    ring.changed.notify_all();
  }
  ring.writing = false;
  ring.changed.notify_all();
}

}  // namespace

void complete_chunk(ChunkRing& ring, RingLock& lock, std::uint32_t index, WriteChunk write_chunk, void* context) {
  ring.slots[index % ring.slots.size()].done = true;
  if (ring.writing) return;
  ring.writing = true;
  write_complete_chunks(ring, lock, write_chunk, context);
}

bool wait_for_turn(ChunkRing& ring, RingLock& lock, std::uint32_t index) {
  ring.changed.wait(lock,
                    [&] { return ring.outcome != Outcome::written || (ring.next_to_write == index && !ring.writing); });
  if (ring.outcome != Outcome::written) return false;
  ring.writing = true;
  return true;
}

bool take_turn(ChunkRing& ring, std::uint32_t index) {
  if (ring.outcome != Outcome::written || ring.next_to_write != index || ring.writing) return false;
  ring.writing = true;
  return true;
}

void end_turn(ChunkRing& ring, RingLock& lock, Outcome outcome, WriteChunk write_chunk, void* context) {
  ++ring.next_to_write;
  if (outcome != Outcome::written) stop_ring(ring, outcome);
  write_complete_chunks(ring, lock, write_chunk, context);
}

}  // namespace tezmor::tiff
