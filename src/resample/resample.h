// Resampling: the cubic B-spline weight and the 4 x 4 resampler.
//
// Output sample (i, j) is the weighted sum of the 4 x 4 source samples around
// source position (i * ys - 0.5, j * xs - 0.5), each channel on its own, in IEEE
// double precision with every operation rounded, then truncated to a byte.
// The result is defined to the bit; see sampling.h for the conventions.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

// The cubic B-spline: 2/3 - x^2 + |x|^3 / 2 for |x| < 1, (2 - |x|)^3 / 6 for
// 1 <= |x| < 2, and 0 beyond.
double bspline_weight(double x);

// A block of 8-bit samples as the imaging library lays it out: `height`
// scanlines of `width` pixels of `channels` interleaved bytes, `pitch` bytes
// from the start of one scanline to the next.
struct SampleBlock {
  std::uint8_t* bits;
  std::size_t pitch;
  std::uint32_t width;
  std::uint32_t height;
};

// The plain statement of the arithmetic: one output sample at a time, the
// weights evaluated for every tap. Writes the first width * channels bytes of
// each destination scanline. Source and destination hold the same number of
// channels (1 or 3) and are at least 1 x 1.
void resample_scalar(const SampleBlock& source, const SampleBlock& destination, unsigned channels);

// --- The fast path ----------------------------------------------------------
//
// The same bytes as resample_scalar, computed over vector lanes and threads.

// The instruction sets the fast path is compiled for. Every x86-64 processor
// has the baseline (SSE2 there); avx2 runs only where the processor has it.
enum class InstructionSet { baseline, avx2 };

bool instruction_set_available(InstructionSet set);

// The widest available instruction set.
InstructionSet best_instruction_set();

// How many processors this process may run on: its affinity mask, so that
// taskset and CPU sets are honoured. At least 1.
unsigned usable_processors();

// The threads worth starting for this output: one per usable processor, fewer
// when the output is too small to pay for them, never more than its scanlines.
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
ResamplePlan* plan_resample(const SampleBlock& source, std::uint32_t output_width, std::uint32_t output_height,
                            unsigned channels, InstructionSet set);
void release_resample_plan(ResamplePlan* plan);

// The bytes of one worker's workspace, a whole number of 64-byte cache lines:
// allocate it with std::aligned_alloc(64, bytes). Both it and the plan's
// own bytes stay within a few megabytes at any output size.
std::size_t resample_workspace_bytes(const ResamplePlan& plan);
std::size_t resample_plan_bytes(const ResamplePlan& plan);

// resample_scalar's output scanlines first_row to end_row - 1, numbered as
// resample_scalar numbers them (scanline 0 is the first in the library's
// memory: the bottom of the picture). Scanline i is written at output +
// (i - first_row) * output_pitch, the first output_width * channels bytes of
// it; the pitch may be negative, so that a caller can lay the scanlines out
// top first. Reentrant: the plan is only read, and the workspace (of this
// plan's size, its contents never read before they are written) is the
// caller's, one per concurrent call. A range of many scanlines is computed
// in blocks whose source rows stay in the cache; a small one costs the
// preparation of the three source rows it shares with its neighbours again,
// which is measurable when enlarging (pieces of 8 scanlines about 12% more
// at a ratio of 2, of 16 or more up to 5%). Outputs wider than about 129,000
// columns compute their column tables in every call: give them many
// scanlines at a time.
void resample_rows(const ResamplePlan& plan, std::uint32_t first_row, std::uint32_t end_row, std::uint8_t* output,
                   std::ptrdiff_t output_pitch, void* workspace);

// resample_scalar's result on up to `threads` threads (at least 1 is used),
// computed through a plan and resample_rows with `set`, which must be
// available. Falls back to resample_scalar when the plan's or the
// workspaces' memory cannot be had.
void resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                   InstructionSet set);

// Allocates a bitmap of new_width x new_height with the source's depth, fills it
// from the source (a standard 8- or 24-bit bitmap), gives an 8-bit result a grey
// palette (inverted for a min-is-white source) and the source's dots per metre.
// Returns null, having written nothing, when the sizes are 0 or the library
// cannot allocate the bitmap. The caller owns the result.
FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height);
