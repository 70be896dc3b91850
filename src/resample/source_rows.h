// How a row block keeps the source rows its output scanlines read: four
// slots of a row each, refilled as the window moves down the source, with
// the rows a window's height further down, and the output bytes a few
// scanlines further on, asked of memory ahead of time.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "plan.h"

namespace tezmor::resample {

// Four slots hold prepared source rows for the output scanlines of a strip.
// find_tap_rows finds the slot of each tap row of output scanline i,
// preparing a missing row with fill(source row, slot) in a slot that this
// scanline does not need, which always exists since it needs at most four
// rows.
struct RowSlots {
  std::int64_t source_row[taps] = {-1, -1, -1, -1};
};

// A strip walks down the source through a few hundred bytes of each
// scanline, a stride that the processor's own prefetching does not follow:
// each newly prepared row would wait for memory. So whenever a row is
// prepared, the same bytes of the row a window's height further down are
// asked for.
inline void prefetch_later_row(const ResamplePlan& plan, std::uint32_t source_row, std::size_t first_byte,
                               std::size_t end_byte) {
  const std::uint32_t later = std::min(source_row + taps, plan.source.height - 1);
  const std::uint8_t* scanline = plan.source.scanline(later);
  for (std::size_t byte = first_byte; byte < end_byte; byte += 64) __builtin_prefetch(scanline + byte);
  __builtin_prefetch(scanline + end_byte - 1);
}

// The output scanlines a strip writes are a pitch apart too, and often not
// in the cache: each of a strip's scanlines would wait on memory before its
// stores could drain, more so when the pitch is negative (a picture laid
// out top first), whose descending addresses the processor follows less
// well than ascending ones. So the bytes a strip will write a few scanlines
// further on are asked for, for writing, while this one is computed. It
// changes no byte of the output.
constexpr std::uint32_t output_rows_ahead = 4;

inline void prefetch_later_output_row(const OutputRows& output, std::uint32_t i, std::uint32_t end_row,
                                      std::size_t first_byte, std::size_t end_byte) {
  if (end_row - i <= output_rows_ahead) return;
  std::uint8_t* scanline = output.row(i + output_rows_ahead);
  for (std::size_t byte = first_byte; byte < end_byte; byte += 64) __builtin_prefetch(scanline + byte, 1);
  __builtin_prefetch(scanline + end_byte - 1, 1);
}

template <typename Fill>
inline __attribute__((always_inline)) void find_tap_rows(const RowTaps& rows, std::uint32_t i, RowSlots& slots,
                                                         int slot_of[taps], Fill fill) {
  std::uint32_t needed[taps];
  for (int k = 0; k < taps; ++k) needed[k] = rows.index(k, i);
  for (int k = 0; k < taps; ++k) {
    int slot = 0;
    while (slot < taps && slots.source_row[slot] != needed[k]) ++slot;
    if (slot == taps) {
      slot = 0;
      while (std::find(needed, needed + taps, slots.source_row[slot]) != needed + taps) ++slot;
      fill(needed[k], slot);
      slots.source_row[slot] = needed[k];
    }
    slot_of[k] = slot;
  }
}

}  // namespace tezmor::resample
