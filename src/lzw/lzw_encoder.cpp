// tezmor's LZW codec. libtiff's rules, which decide every bit of a strip:
// - the strip opens with a clear code; codes start 9 bits wide and widen by
//   one bit once the next free code no longer fits, up to 12 bits;
// - once code 4093 is given out, a clear code (in the current width) empties
//   the table and the width goes back to 9 bits;
// - between clears, at every new code that neither widens the codes nor
//   fills the table, once the bytes read since the last clear reach the
//   checkpoint, the checkpoint moves 10000 bytes past them and the ratio of
//   those bytes to the bits written since the clear (the clear code's own
//   bits included) is compared with the ratio the last check saw: no better,
//   and the table is cleared as when it fills. A clear starts the ratio
//   afresh but keeps the checkpoint, bytes counted from zero again;
// - the strip ends with the last string's code, the width it would then
//   take (a clear code instead when that code fills the table), the end code
//   and zero bits up to a whole byte, most significant bit first throughout.
// The bytes are the same however the strip's bytes arrive: libtiff's state
// carries over from scanline to scanline unchanged.
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "lzw_codecs.h"

namespace tezmor::lzw {

namespace {

constexpr unsigned clear_code = 256, end_code = 257, first_free_code = 258;
constexpr unsigned narrowest = 9, widest = 12;
// The table counts as full when the next free code would be this.
constexpr unsigned full_table = (1u << widest) - 2;
constexpr std::int64_t check_gap = 10000;

// The predictor's differences, and runs of raw bytes, go to the codes this
// many bytes at a time: small enough to stay in the first-level cache, and
// the most output a block can make is known before it starts.
constexpr std::size_t block_bytes = 4096;

// Entries a byte's row of the child table takes: the codes, and one cache
// line more, so that rows 8 KiB apart do not all fall into the same cache
// sets (the same prefix's entries of every byte would evict one another).
constexpr unsigned child_row = (1u << 12) + 32;

// Only bytes that come often get a row of the child table; the strings that
// end in any other byte are kept in a small table by hash. A row is 8 KiB,
// and almost every byte value comes now and then (each scanline's first
// pixel is not differenced, and edges give large differences): rows for all
// of them took about 1.5 MiB a codec, most of a save's memory on many
// workers, where the rows of the bytes that come often take a few hundred
// KiB. A byte gets its row once it has been looked up this often without
// one, or, early on, this often and in at least this share of the bytes so
// far, so that the common bytes of a short save soon take the fast path. A
// byte without a row costs a lookup by hash and two branches the processor
// does not foresee: in the tool's saves of a photograph on 15 workers, about
// 1% of the steps when enlarged by 2 and 3% when halved, where the rows
// would take three or four times the memory.
constexpr unsigned row_after_lookups = 1024;
constexpr unsigned early_row_lookups = 64, early_row_share = 256;
// row_of for a byte without a row. Rows lie below 2^21 entries.
constexpr std::uint32_t no_row = 1u << 31;
// place_of_code for a code kept by hash: an entry past the rows that
// nothing reads, so that emptying the table sets it as any other.
constexpr std::uint32_t kept_by_hash = 256 * child_row;
// The table by hash, each slot the string's prefix, byte and code (12 bits
// each, 8 for the byte) or 0; at most half full, a byte being given its row
// when one more would pass that.
constexpr unsigned hash_bits = 11, hash_slots = 1u << hash_bits, most_hashed = hash_slots / 2;

// One byte makes at most one code and one clear code, of 12 bits each.
constexpr std::size_t most_output(std::size_t bytes) { return 3 * bytes + 16; }

struct TezmorCodec : LzwStripEncoder::Codec {
  // The codec lies in memory of its own, which the system gives zeroed,
  // mapped when the codec is made: its rows need no filling until given
  // out, and the pages of the rows never given out are never touched.
  static void* operator new(std::size_t bytes, const std::nothrow_t&) noexcept;
  static void operator delete(void* codec, std::size_t bytes) noexcept;
  // Provided, so that making a codec does not zero it: its memory comes
  // zeroed, and writing it would touch every page of the table.
  TezmorCodec() noexcept {
    std::fill_n(row_of, 256, no_row);
    byte_of_row[256] = 0;  // the entry of codes kept by hash
  }

  // For a byte with a row, the code of the string `prefix` then `byte` at
  // row_of[byte] + prefix, or `byte` itself where there is none (a string's
  // code is above 257): the string that follows starts with that byte
  // either way, so the entry is the next string's code whether or not one is
  // found. Byte-major, because differenced photographs use few byte values:
  // the rows they touch stay in cache whatever the prefix. Rows are given out
  // in turn from the first, each filled with its byte, as bytes come to need
  // them (see row_after_lookups), and kept for the codec's life.
  std::uint16_t child[256 * child_row + 1];
  std::uint32_t row_of[256];      // where each byte's row starts, or no_row
  std::uint8_t byte_of_row[257];  // and whose each row is; the last kept_by_hash's
  std::uint32_t rows_given;
  // The strings of bytes without a row, by hash, the slots they take, and
  // the lookups of each byte so far without its row.
  std::uint32_t hashed[hash_slots];
  std::uint16_t hashed_slots[most_hashed];
  unsigned hashed_count;
  std::uint32_t rowless_lookups[256];
  std::uint64_t coded;  // bytes, over the codec's life
  // Each given-out code's entry in `child`, or kept_by_hash.
  std::uint32_t place_of_code[1 << widest];
  std::uint8_t differences[block_bytes];
  std::uint8_t output[lzw_sink_piece_bytes];

  // The strip being compressed.
  LzwSink sink;
  std::uint8_t* out;
  std::uint64_t written;  // bytes handed to the sink
  std::uint64_t accumulator;
  unsigned pending_bits;  // the accumulator's low bits not yet written out
  unsigned width, free_code;
  int string;                  // the code of the bytes read and not yet coded; -1 at the start
  std::uint64_t position;      // bytes read
  std::uint64_t counted_from;  // the position at the last clear
  std::int64_t checkpoint, last_ratio;
  std::int64_t clear_bit;  // where the last clear code starts in the strip's bits
  bool failed;
  // The predictor's view of the rows: where in its row the next byte falls,
  // and the row's pixel_bytes bytes before it, for a piece that starts
  // within a pixel of where the last one ended.
  bool predictor;
  std::size_t row_bytes, pixel_bytes, row_at;
  std::uint8_t before[255];

  // Its tables are its own members, had with it.
  bool prepare(const StripShape&) { return true; }
  bool start(const StripShape& shape, LzwSink to);
  bool add(const std::uint8_t* bytes, std::size_t count);
  std::uint64_t finish(bool whole);
  void code_block(const std::uint8_t* bytes, std::size_t count);
  // The rare part of a step: at a checkpoint, whether the table is to be
  // cleared, the next checkpoint set.
  bool ratio_fell(std::int64_t bytes_in, std::int64_t bits_since_clear);
  void code_bytes(const std::uint8_t* bytes, std::size_t count);
  void code_row_differenced(const std::uint8_t* bytes, std::size_t count);
  void keep_row_end(const std::uint8_t* bytes, std::size_t count);
  void write_last_codes();
  bool hand_over();
  void clear_table();
  unsigned look_up(unsigned prefix, unsigned byte);
  void set_entry(unsigned prefix, unsigned byte, unsigned code);
  unsigned hashed_entry(unsigned prefix, unsigned byte) const;
  void give_row(unsigned byte);
};

unsigned slot_of(unsigned key) { return (key * 2654435761u) >> (32 - hash_bits); }

// The entry of `prefix` then `byte` wherever it is kept, giving the byte its
// row first when it is due one.
inline unsigned TezmorCodec::look_up(unsigned prefix, unsigned byte) {
  if (row_of[byte] != no_row) return child[row_of[byte] + prefix];
  const unsigned lookups = ++rowless_lookups[byte];
  if (lookups >= row_after_lookups || (lookups >= early_row_lookups && lookups * early_row_share >= coded)) {
    give_row(byte);
    return child[row_of[byte] + prefix];
  }
  return hashed_entry(prefix, byte);
}

unsigned TezmorCodec::hashed_entry(unsigned prefix, unsigned byte) const {
  const unsigned key = prefix << 8 | byte;
  for (unsigned slot = slot_of(key);; slot = (slot + 1) & (hash_slots - 1)) {
    const std::uint32_t held = hashed[slot];
    if (held == 0) return byte;
    if (held >> 12 == key) return held & 0xfff;
  }
}

// Gives out `code` for the string `prefix` then `byte`, which has none.
inline void TezmorCodec::set_entry(unsigned prefix, unsigned byte, unsigned code) {
  if (row_of[byte] == no_row && hashed_count >= most_hashed) give_row(byte);
  if (row_of[byte] != no_row) {
    child[row_of[byte] + prefix] = static_cast<std::uint16_t>(code);
    place_of_code[code] = row_of[byte] + prefix;
    return;
  }
  const unsigned key = prefix << 8 | byte;
  unsigned slot = slot_of(key);
  while (hashed[slot] != 0) slot = (slot + 1) & (hash_slots - 1);
  hashed[slot] = key << 12 | code;
  hashed_slots[hashed_count++] = static_cast<std::uint16_t>(slot);
  place_of_code[code] = kept_by_hash;
}

// Takes the next row for `byte` and moves its strings there from the hash,
// which is made again of the others.
void TezmorCodec::give_row(unsigned byte) {
  const std::uint32_t row = rows_given * child_row;
  byte_of_row[rows_given++] = static_cast<std::uint8_t>(byte);
  std::fill_n(child + row, child_row, static_cast<std::uint16_t>(byte));
  row_of[byte] = row;
  std::uint32_t others[most_hashed];
  unsigned count = 0;
  for (unsigned k = 0; k < hashed_count; ++k) {
    std::uint32_t& held = hashed[hashed_slots[k]];
    const unsigned code = held & 0xfff, prefix = held >> 20;
    if ((held >> 12 & 0xff) == byte) {
      child[row + prefix] = static_cast<std::uint16_t>(code);
      place_of_code[code] = row + prefix;
    } else {
      others[count++] = held;
    }
    held = 0;
  }
  hashed_count = 0;
  for (unsigned k = 0; k < count; ++k) set_entry(others[k] >> 20, others[k] >> 12 & 0xff, others[k] & 0xfff);
}

void* TezmorCodec::operator new(std::size_t bytes, const std::nothrow_t&) noexcept {
  void* codec = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return codec == MAP_FAILED ? nullptr : codec;
}

void TezmorCodec::operator delete(void* codec, std::size_t bytes) noexcept {
  if (codec) munmap(codec, bytes);
}

// Writes `code` in `width` bits after the accumulator's pending bits.
inline void put(std::uint64_t& accumulator, unsigned& pending_bits, std::uint8_t*& out, unsigned code, unsigned width) {
  accumulator = accumulator << width | code;
  pending_bits += width;
  if (pending_bits >= 32) {
    pending_bits -= 32;
    const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(accumulator >> pending_bits));
    std::memcpy(out, &word, 4);
    out += 4;
  }
}

bool TezmorCodec::start(const StripShape& shape, LzwSink to) {
  // An abandoned strip may have left codes in the table.
  clear_table();
  predictor = shape.predictor;
  row_bytes = shape.row_bytes;
  pixel_bytes = shape.samples_per_pixel;
  row_at = 0;
  sink = to;
  out = output;
  written = 0;
  accumulator = 0;
  pending_bits = 0;
  width = narrowest;
  free_code = first_free_code;
  string = -1;
  position = counted_from = 0;
  checkpoint = check_gap;
  last_ratio = 0;
  clear_bit = 0;
  failed = false;
  return true;
}

bool TezmorCodec::hand_over() {
  const std::size_t count = static_cast<std::size_t>(out - output);
  if (count > 0 && !failed && !sink.write(sink.context, output, count)) failed = true;
  written += count;
  out = output;
  return !failed;
}

// Only the entries given out since the last clear are set: emptying them is
// cheaper than emptying the table.
void TezmorCodec::clear_table() {
  for (unsigned code = first_free_code; code < free_code; ++code) {
    const std::uint32_t place = place_of_code[code];
    child[place] = byte_of_row[place / child_row];
  }
  // Every string kept by hash was given out since the clear before.
  for (unsigned k = 0; k < hashed_count; ++k) hashed[hashed_slots[k]] = 0;
  hashed_count = 0;
  free_code = first_free_code;
}

// The output word is always stored, the output moving on only once 32 bits
// are full: whether they are is as good as random.
//
// Short of the checkpoint, each byte costs the same whether its string goes
// on or ends: where strings end is as good as random, and a branch on it
// was measured to miss about once a code, a miss that held up the next
// lookup. The only lookup waited for is then the entry of the string so far
// and the byte, itself the next string's code (see `child`). The rare
// events (a wider code, a full table) take one test a byte, and the
// checkpoint none, the block being taken in runs of bytes whose codes cannot
// meet it, each run then checked code by code up to the code that does. The
// bits since the clear are reckoned from the output only at the checkpoint.
// libtiff's rule: the table is cleared once the bytes per bit since the last
// clear stop rising from one checkpoint to the next.
bool TezmorCodec::ratio_fell(std::int64_t bytes_in, std::int64_t bits_since_clear) {
  checkpoint = bytes_in + check_gap;
  // Bytes per bit in 24.8 fixed point; past 2^23 bytes the shift would
  // overflow in libtiff's 32-bit days, so it divides the other way.
  std::int64_t ratio;
  if (bytes_in > 0x7fffff) {
    const std::int64_t scaled = bits_since_clear >> 8;
    ratio = scaled == 0 ? 0x7fffffff : bytes_in / scaled;
  } else {
    ratio = (bytes_in << 8) / bits_since_clear;
  }
  if (ratio <= last_ratio) return true;
  last_ratio = ratio;
  return false;
}

void TezmorCodec::code_block(const std::uint8_t* bytes, std::size_t count) {
  if (static_cast<std::size_t>(output + sizeof output - out) < most_output(count) && !hand_over()) return;
  if (count == 0) return;
  std::uint64_t bits = accumulator;
  unsigned pending = pending_bits, code_width = width, next = free_code;
  std::uint8_t* to = out;
  // Bits written in the strip so far, the accumulator's pending ones included.
  auto bits_out = [&] { return static_cast<std::int64_t>((written + (to - output)) * 8 + pending); };
  std::size_t i = 0;
  if (string < 0) {
    clear_bit = bits_out();
    put(bits, pending, to, clear_code, code_width);
    string = bytes[i++];
  }
  unsigned current = static_cast<unsigned>(string);
  const std::uint64_t base = position;
  // The next code that widens the codes or fills the table, and the count of
  // the block's bytes at which the bytes since the clear reach the checkpoint.
  auto next_event = [&] { return std::min((1u << code_width), full_table); };
  auto checkpoint_index = [&] { return static_cast<std::int64_t>(counted_from - base) + checkpoint; };
  unsigned event = next_event();
  std::int64_t check_at = checkpoint_index();
  // Writes `code` in `code_bits` bits, none at all for 0 of them.
  auto write = [&](unsigned code, unsigned code_bits) {
    bits = bits << code_bits | code;
    pending += code_bits;
    const unsigned full_word = pending >> 5;
    pending &= 31;
    const std::uint32_t word = __builtin_bswap32(static_cast<std::uint32_t>(bits >> pending));
    std::memcpy(to, &word, 4);
    to += full_word * 4;
  };
  // Writes `current`'s code and gives out the next code for it then `byte`.
  auto give_out = [&](unsigned byte) {
    write(current, code_width);
    set_entry(current, byte, next++);
  };
  // After a code given out with `bytes_read` of the block's bytes read: the
  // wider code, the full table or the checkpoint, when one is due.
  auto after_code = [&](std::size_t bytes_read) {
    if (next < event && static_cast<std::int64_t>(bytes_read) < check_at) return;
    bool clear = false;
    if (next == full_table) {
      clear = true;
    } else if (next == event) {
      ++code_width;
    } else {
      clear = ratio_fell(static_cast<std::int64_t>(base + bytes_read - counted_from), bits_out() - clear_bit);
    }
    if (clear) {
      free_code = next;
      clear_table();
      next = first_free_code;
      last_ratio = 0;
      counted_from = base + bytes_read;
      clear_bit = bits_out();
      put(bits, pending, to, clear_code, code_width);
      code_width = narrowest;
    }
    event = next_event();
    check_at = checkpoint_index();
  };
  if (i < count) {
    // `found` is the entry of `current` then the byte at `at`, whose row of
    // `child` starts at `row` (no_row for a byte without one): when the
    // string ends there, the byte itself. Each step reads the byte after
    // too, so the last byte is left for the end.
    const std::uint8_t* at = bytes + i;
    const std::uint8_t* const last = bytes + count - 1;
    unsigned found = look_up(current, *at);
    unsigned row = row_of[*at];
    // Any step; `checked`: whether a code may meet the checkpoint, which the
    // steps short of it leave untested.
    auto step = [&](bool checked) {
      const unsigned byte = *at++;
      if (__builtin_expect(found < first_free_code, 0)) {
        give_out(byte);
        if (checked || __builtin_expect(next >= event, 0)) after_code(static_cast<std::size_t>(at - bytes));
      }
      current = found;
      // Read after the code given out, which may be this very entry.
      found = look_up(current, *at);
      row = row_of[*at];
    };
    // step(false) from a byte with a row to another, `after_row` the row of
    // the next, without a branch on whether the string goes on: the code is
    // written and the entry set either way, a string that goes on writing
    // no bits and setting its entry to the code it holds.
    auto even_step = [&](unsigned after_row) {
      ++at;
      const unsigned ends = found < first_free_code, mask = 0u - ends;
      write(current & mask, code_width & mask);
      child[row + current] = static_cast<std::uint16_t>(ends ? next : found);
      place_of_code[next] = row + current;
      next += ends;
      if (__builtin_expect(next >= event, 0)) after_code(static_cast<std::size_t>(at - bytes));
      current = found;
      // Read after the entry set, which may be this very one.
      found = child[after_row + current];
      row = after_row;
    };
    while (at < last) {
      // A code given out at the byte at `at` has read at - bytes + 1 bytes.
      const std::int64_t read = at - bytes, short_of_check = check_at - 1;
      if (short_of_check <= read) {
        step(true);
        continue;
      }
      const std::uint8_t* const stop = short_of_check < last - bytes ? bytes + short_of_check : last;
      // The even steps keep `row` a row: a step that comes to a byte without
      // one is followed by others until a byte with a row comes.
      while (row == no_row && at < stop) step(false);
      while (at < stop) {
        const unsigned after_row = row_of[at[1]];
        if (__builtin_expect(after_row == no_row, 0)) {
          do step(false);
          while (row == no_row && at < stop);
        } else {
          even_step(after_row);
        }
      }
    }
    if (found < first_free_code) {
      give_out(*at);
      after_code(count);
    }
    current = found;
  }
  string = static_cast<int>(current);
  position = base + count;
  coded += count;
  accumulator = bits;
  pending_bits = pending;
  width = code_width;
  free_code = next;
  out = to;
}

void TezmorCodec::code_bytes(const std::uint8_t* bytes, std::size_t count) {
  for (std::size_t at = 0; at < count && !failed; at += block_bytes)
    code_block(bytes + at, std::min(block_bytes, count - at));
}

// Each sample less the one a pixel before it, in its row; a row's first
// pixel stays as it is. Taken from the rows themselves into a block of
// differences, which leaves the caller's rows untouched.
void difference(const std::uint8_t* __restrict row, std::size_t from, std::size_t to, std::size_t pixel_bytes,
                std::uint8_t* __restrict into) {
  for (std::size_t at = from; at < to; ++at)
    into[at - from] = static_cast<std::uint8_t>(row[at] - row[at - pixel_bytes]);
}

// `count` bytes of one row from row_at on. Their first pixel's worth reads
// the bytes before them from `before` (the row's first pixel from nothing),
// the rest from the bytes themselves.
void TezmorCodec::code_row_differenced(const std::uint8_t* bytes, std::size_t count) {
  const std::size_t head = std::min(pixel_bytes, count);
  for (std::size_t j = 0; j < head; ++j)
    differences[j] = row_at + j < pixel_bytes ? bytes[j] : static_cast<std::uint8_t>(bytes[j] - before[j]);
  std::size_t done = 0, filled = head;
  while (done < count && !failed) {
    const std::size_t end = std::min(count, done + block_bytes);
    difference(bytes, done + filled, end, pixel_bytes, differences + filled);
    code_block(differences, end - done);
    done = end;
    filled = 0;
  }
  keep_row_end(bytes, count);
}

// The row's last pixel_bytes bytes up to the end of these `count`.
void TezmorCodec::keep_row_end(const std::uint8_t* bytes, std::size_t count) {
  if (count >= pixel_bytes) {
    std::memcpy(before, bytes + count - pixel_bytes, pixel_bytes);
  } else {
    std::memmove(before, before + count, pixel_bytes - count);
    std::memcpy(before + pixel_bytes - count, bytes, count);
  }
  row_at += count;
  if (row_at == row_bytes) row_at = 0;
}

bool TezmorCodec::add(const std::uint8_t* bytes, std::size_t count) {
  if (!predictor) {
    code_bytes(bytes, count);
    return !failed;
  }
  while (count > 0 && !failed) {
    const std::size_t in_row = std::min(count, row_bytes - row_at);
    code_row_differenced(bytes, in_row);
    bytes += in_row, count -= in_row;
  }
  return !failed;
}

void TezmorCodec::write_last_codes() {
  if (string >= 0) {
    put(accumulator, pending_bits, out, static_cast<unsigned>(string), width);
    // The table would take one more code, as it would with another byte.
    const unsigned next = free_code + 1;
    if (next == full_table) {
      put(accumulator, pending_bits, out, clear_code, width);
      width = narrowest;
    } else if (next > (1u << width) - 1) {
      ++width;
    }
  }
  put(accumulator, pending_bits, out, end_code, width);
  for (; pending_bits >= 8; pending_bits -= 8) *out++ = static_cast<std::uint8_t>(accumulator >> (pending_bits - 8));
  if (pending_bits > 0) *out++ = static_cast<std::uint8_t>(accumulator << (8 - pending_bits));
}

std::uint64_t TezmorCodec::finish(bool whole) {
  if (whole && !failed && static_cast<std::size_t>(output + sizeof output - out) < most_output(1)) hand_over();
  whole = whole && !failed;
  if (whole) write_last_codes();
  // The table goes empty into the next strip.
  clear_table();
  return whole && hand_over() ? written : 0;
}

bool append_to_vector(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(context);
  try {
    out->insert(out->end(), bytes, bytes + count);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool valid(const StripShape& shape) {
  return shape.row_bytes > 0 && shape.rows > 0 && shape.samples_per_pixel >= 1 && shape.samples_per_pixel <= 255 &&
         shape.row_bytes % shape.samples_per_pixel == 0 && shape.row_bytes <= SIZE_MAX / shape.rows;
}

}  // namespace

LzwStripEncoder::Codec* make_tezmor_lzw_codec() {
  // The child table starts with no string in it, and each strip leaves it so.
  return new_lzw_codec<TezmorCodec>();
}

LzwCodec lzw_codec_from_environment() {
  // Read once, with no guarded static: a fork taken while another thread
  // read it would leave the guard held for ever in the child. Threads that
  // race read the same answer.
  enum : int { unread, tezmor, libtiff };
  static std::atomic<int> codec{unread};
  int read = codec.load(std::memory_order_relaxed);
  if (read == unread) {
    const char* name = std::getenv("TEZMOR_LZW");
    read = name && std::strcmp(name, "libtiff") == 0 ? libtiff : tezmor;
    codec.store(read, std::memory_order_relaxed);
  }
  return read == libtiff ? LzwCodec::libtiff : LzwCodec::tezmor;
}

std::size_t lzw_compressed_bound(std::size_t bytes) {
  // 12 bits a byte at the most, a clear code at most every 3836 codes or
  // checkpoint, the opening clear, the last code and its clear, the end.
  return bytes + bytes / 2 + bytes / 1024 + 16;
}

LzwStripEncoder::LzwStripEncoder(LzwCodec codec) : codec_(codec) {}
LzwStripEncoder::~LzwStripEncoder() = default;
LzwStripEncoder::LzwStripEncoder(LzwStripEncoder&&) noexcept = default;
LzwStripEncoder& LzwStripEncoder::operator=(LzwStripEncoder&&) noexcept = default;

bool LzwStripEncoder::have_codec(const StripShape& shape) {
  if (going_) state_->finish_strip(state_.get(), false);
  going_ = false;
  if (!valid(shape)) return false;
  if (!state_) state_.reset(codec_ == LzwCodec::libtiff ? make_libtiff_lzw_codec() : make_tezmor_lzw_codec());
  return state_ != nullptr;
}

bool LzwStripEncoder::prepare(const StripShape& shape) {
  return have_codec(shape) && state_->prepare_for(state_.get(), shape);
}

bool LzwStripEncoder::start(const StripShape& shape, LzwSink sink) {
  if (!have_codec(shape) || !state_->start_strip(state_.get(), shape, sink)) return false;
  remaining_ = std::uint64_t{shape.row_bytes} * shape.rows;
  going_ = true;
  return true;
}

bool LzwStripEncoder::add(const std::uint8_t* bytes, std::size_t count) {
  if (!going_) return false;
  if (count > remaining_ || !state_->add_bytes(state_.get(), bytes, count)) {
    state_->finish_strip(state_.get(), false);
    going_ = false;
    return false;
  }
  remaining_ -= count;
  return true;
}

std::uint64_t LzwStripEncoder::finish() {
  if (!going_) return 0;
  going_ = false;
  return state_->finish_strip(state_.get(), remaining_ == 0);
}

void LzwStripEncoder::CodecDeleter::operator()(Codec* codec) const { codec->destroy(codec); }

std::uint64_t LzwStripEncoder::encode(const StripRows& strip, std::vector<std::uint8_t>* out) {
  if (!strip.bytes) return 0;
  const std::size_t had = out->size();
  std::uint64_t count = 0;
  if (start({strip.row_bytes, strip.rows, strip.samples_per_pixel, strip.predictor}, LzwSink{append_to_vector, out})) {
    add(strip.bytes, strip.row_bytes * strip.rows);
    count = finish();
  }
  if (count == 0) out->resize(had);
  return count;
}

}  // namespace tezmor::lzw
