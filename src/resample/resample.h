// Resampling: the cubic B-spline weight and the 4 x 4 resampler.
//
// Output sample (i, j) is the weighted sum of the 4 x 4 source samples around
// source position (i * ys - 0.5, j * xs - 0.5), each channel on its own, in IEEE
// double precision with every operation rounded, then truncated to a byte;
// rows i count from the bottom of the picture, columns j from the left.
// The result is defined to the bit; see sampling.h for the conventions.
//
// Pictures come and go top first, in rows of interleaved channels, as the C
// API and the file have them; the grid's starting at the bottom is the
// resampler's own business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "call_watch.h"
#include "picture_limits.h"
#include "workers.h"

namespace tezmor::resample {

enum class SizeCheck { fits, ratio_not_positive, empty, oversized };

struct OutputSize {
  SizeCheck check;
  std::uint32_t width;  // meaningful for fits and empty
  std::uint32_t height;
};

// W' = W x ratio and H' = H x ratio, each product rounded to double and then
// truncated, never rounded to nearest. The ratio must be above 0 (an infinite
// one gives an oversized output), and each side from 1 to largest_side; the
// test comes before any conversion to an integer, so no value of the ratio
// reaches an undefined conversion.
OutputSize output_size(double ratio, std::uint32_t width, std::uint32_t height);

// The cubic B-spline: 2/3 - x^2 + |x|^3 / 2 for |x| < 1, (2 - |x|)^3 / 6 for
// 1 <= |x| < 2, and 0 beyond.
double bspline_weight(double x);

// A block of 8-bit samples: `height` rows of `width` pixels of `channels`
// interleaved bytes, the top row first in memory, `pitch` bytes from the
// start of one row to the next.
struct SampleBlock {
  std::uint8_t* bits;
  std::size_t pitch;
  std::uint32_t width;
  std::uint32_t height;
};

// The rows a plan reads: row r, counted from the top, at first + r * pitch.
// The pitch may be negative, for a picture held bottom first.
struct SourceRows {
  const std::uint8_t* first;
  std::ptrdiff_t pitch;
  std::uint32_t width;
  std::uint32_t height;

  const std::uint8_t* scanline(std::uint32_t r) const { return first + static_cast<std::ptrdiff_t>(r) * pitch; }
};

inline SourceRows source_rows(const SampleBlock& block) {
  return {block.bits, static_cast<std::ptrdiff_t>(block.pitch), block.width, block.height};
}

// --- The fast path ----------------------------------------------------------
//
// The bytes of the arithmetic's plain statement, one output sample at a time
// (resample_scalar, the tests' reference in tests/support), computed over
// vector lanes and threads.

// The instruction sets the fast path is compiled for. Every x86-64 processor
// has the baseline (SSE2 there); avx2 runs only where the processor has it.
enum class InstructionSet { baseline, avx2 };

bool instruction_set_available(InstructionSet set);

// The widest available instruction set.
InstructionSet best_instruction_set();

// The threads worth starting for this output: one per usable processor, fewer
// when the output is too small to pay for them.
unsigned resampling_threads(std::uint32_t width, std::uint32_t height, unsigned channels);

// --- The row kernel ------------------------------------------------------------
//
// The output in pieces, on any thread, in any order, into any buffer: a plan
// holds what one source and output size need (tap tables, strip plans, the
// lane layout and instruction set chosen), is read-only once made, and any
// number of threads compute scanlines from it at once, each with a
// workspace of its own.
struct ResamplePlan;

// Null when its memory cannot be had. `source` (its samples too) must outlive
// the plan; the channels are 1 or 3, the sizes at least 1 x 1; `set` must be
// available.
ResamplePlan* plan_resample_source(const SourceRows& source, std::uint32_t output_width, std::uint32_t output_height,
                                   unsigned channels, InstructionSet set);
inline ResamplePlan* plan_resample(const SampleBlock& source, std::uint32_t output_width, std::uint32_t output_height,
                                   unsigned channels, InstructionSet set) {
  return plan_resample_source(source_rows(source), output_width, output_height, channels, set);
}
void release_resample_plan(ResamplePlan* plan);
struct ReleasePlan {
  void operator()(ResamplePlan* plan) const { release_resample_plan(plan); }
};
using HeldPlan = std::unique_ptr<ResamplePlan, ReleasePlan>;

// Memory on a 64-byte cache line, freed with its holder: a plan's tables, a
// worker's workspace.
struct FreeAligned {
  void operator()(void* memory) const { std::free(memory); }
};
using AlignedMemory = std::unique_ptr<void, FreeAligned>;
inline AlignedMemory aligned_memory(std::size_t bytes) { return AlignedMemory(std::aligned_alloc(64, bytes)); }

// The bytes of one worker's workspace, a whole number of 64-byte cache lines.
// Both it and the plan's own bytes stay within a few megabytes at any output
// size.
std::size_t resample_workspace_bytes(const ResamplePlan& plan);
// A worker's workspace for calls through `plan`; null when memory runs out.
inline AlignedMemory new_workspace(const ResamplePlan& plan) { return aligned_memory(resample_workspace_bytes(plan)); }

// resample_scalar's output rows first_row to end_row - 1, counted from the
// top. Row i is written at output + (i - first_row) * output_pitch, the first
// output_width * channels bytes of it; the pitch may be negative, for rows
// laid out bottom first. Reentrant: the plan is only read, and the workspace
// (of this plan's size, its contents never read before they are written) is
// the caller's, one per concurrent call. A range of many scanlines is computed
// in blocks whose source rows stay in the cache; a small one costs the
// preparation of the three source rows it shares with its neighbours again,
// which is measurable when enlarging, the more the fewer its scanlines
// (`build/bench/resample_benchmark --benchmark_filter=BM_resample_rows`
// times pieces of 8, 16 and 32 against whole blocks). Outputs wider than
// about 129,000 columns compute their column tables in every call: give
// them many scanlines at a time.
void resample_rows(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row, std::uint8_t* output,
                   std::ptrdiff_t output_pitch, void* workspace);

// How many of the source's rows, from the top, output rows 0 to end_row - 1
// read: the rows a caller must have before it asks for those.
std::uint32_t source_rows_reached(const ResamplePlan& plan, std::uint32_t end_row);

// Output columns the plan computes apart: the whole width where its column
// tables are its own, chunks of them for the widest outputs.
std::size_t resample_column_piece(const ResamplePlan& plan);

// resample_rows's bytes of output columns first_column to end_column - 1
// only, column first_column of scanline i at output + (i - first_row) *
// output_pitch. Both ends are multiples of resample_column_piece(plan), or
// the output width: the same chunks of columns as resample_rows computes.
void resample_columns(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row,
                      std::size_t first_column, std::size_t end_column, std::uint8_t* output,
                      std::ptrdiff_t output_pitch, void* workspace);

// How a resampling into memory ended: no_memory, with nothing written,
// when not even the plan and one workspace could be had; stopped, with some
// blocks of scanlines or pieces of columns written, when the watch asked
// it to.
enum class ResampleResult { done, no_memory, stopped };

// resample_scalar's output, row i (from the top) at output + i *
// output_pitch (the pitch may be negative), computed through a plan and resample_rows with
// `set`, which must be available, on up to worker_limit(threads) workers of
// the worker pool, each taking blocks of scanlines as it comes free, or
// pieces of columns where the scanlines are too few for the workers; never
// more workers than pieces. As many workers run as have a workspace. Each
// worker looks at the watch's flag before each block or piece it takes, and
// the calling thread tells the watch's progress after each of its own.
ResampleResult resample_image(const SourceRows& source, std::uint8_t* output, std::ptrdiff_t output_pitch,
                              std::uint32_t output_width, std::uint32_t output_height, unsigned channels,
                              unsigned threads, InstructionSet set, const common::CallWatch& watch);

}  // namespace tezmor::resample
