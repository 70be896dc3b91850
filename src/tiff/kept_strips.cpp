// A picture found too large for the classic layout goes on as BigTIFF with
// the strips its classic attempt had already written: a strip's bytes depend
// on its rows alone, never on the layout, so only their place changes. The
// BigTIFF file is written over the classic one, where each strip lies 8
// bytes further on (a 16-byte header instead of an 8-byte one), and the kept
// strips are read back just ahead of their own rewriting.

#include <algorithm>
#include <new>

#include "tiff_writer.h"
#include "whole_transfers.h"

namespace tezmor::tiff {

namespace {

constexpr std::uint64_t classic_header_bytes = 8;

// What the kept strips were, or false where libtiff's record of them is not
// one strip after another from the header on.
bool note_strips(TIFF* file, std::uint32_t strips, std::vector<std::uint64_t>* strip_bytes) {
  std::uint64_t offset = classic_header_bytes;
  for (std::uint32_t strip = 0; strip < strips; ++strip) {
    const std::uint64_t bytes = TIFFGetStrileByteCount(file, strip);
    if (TIFFGetStrileOffset(file, strip) != offset || bytes == 0) return false;
    strip_bytes->push_back(bytes);
    offset += bytes;
  }
  return true;
}

bool read_block(KeptStripReader* reader, std::vector<std::uint8_t>* block) {
  const std::size_t count =
      static_cast<std::size_t>(std::min<std::uint64_t>(kept_block_bytes, reader->end - reader->read_to));
  block->resize(count);
  if (!common::read_all(reader->descriptor, block->data(), count, reader->read_to)) return false;
  reader->read_to += count;
  return true;
}

}  // namespace

bool keep_strips(TIFF* file, BufferedFile* output, const StripPlan& plan, std::uint32_t chunks, KeptStrips* kept) {
  *kept = KeptStrips{plan.rows_per_strip, plan.strips_per_chunk, 0, {}};
  if (!flush_buffer(output)) return false;
  const auto strips =
      static_cast<std::uint32_t>(std::min<std::uint64_t>(plan.strips, std::uint64_t{chunks} * plan.strips_per_chunk));
  try {
    kept->strip_bytes.reserve(strips);
    if (note_strips(file, strips, &kept->strip_bytes)) kept->chunks = chunks;
  } catch (const std::bad_alloc&) {
  }
  if (kept->chunks == 0) kept->strip_bytes = {};
  return true;
}

bool start_reading_kept_strips(KeptStripReader* reader, int descriptor, KeptStrips* kept) {
  reader->descriptor = descriptor;
  reader->read_to = classic_header_bytes;
  reader->end = classic_header_bytes;
  for (const std::uint64_t bytes : kept->strip_bytes) reader->end += bytes;
  reader->used = 0;
  try {
    reader->current.reserve(kept_block_bytes);
    reader->next.reserve(kept_block_bytes);
  } catch (const std::bad_alloc&) {
    *kept = KeptStrips{};
    return true;
  }
  return read_block(reader, &reader->current) && read_block(reader, &reader->next);
}

namespace {

// Up to `wanted` of the next kept bytes. A block is handed out only while
// the one after it is already read: the bytes handed out end at most 8
// bytes before the next block ends, or the next block reaches the end of the
// kept strips, so that no write can reach a byte not yet read.
std::size_t next_piece(KeptStripReader* reader, std::uint64_t wanted, const std::uint8_t** bytes) {
  if (reader->used == reader->current.size()) {
    std::swap(reader->current, reader->next);
    reader->used = 0;
    if (!read_block(reader, &reader->next)) return 0;
  }
  const auto count = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, reader->current.size() - reader->used));
  *bytes = reader->current.data() + reader->used;
  reader->used += count;
  return count;
}

}  // namespace

bool write_kept_strips(TIFF* file, KeptStripReader* reader, const KeptStrips& kept) {
  for (std::uint32_t strip = 0; strip < kept.strip_bytes.size(); ++strip) {
    for (std::uint64_t left = kept.strip_bytes[strip]; left > 0;) {
      const std::uint8_t* bytes;
      const std::size_t count = next_piece(reader, left, &bytes);
      // Each piece is appended to the strip, libtiff adding it to the
      // strip's byte count.
      if (count == 0 || TIFFWriteRawStrip(file, strip, const_cast<std::uint8_t*>(bytes),
                                          static_cast<tmsize_t>(count)) != static_cast<tmsize_t>(count))
        return false;
      left -= count;
    }
  }
  return true;
}

}  // namespace tezmor::tiff
