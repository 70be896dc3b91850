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

// resample_scalar's result on up to `threads` threads (at least 1 is used)
// with `set`, which must be available. Falls back to resample_scalar when the
// working memory cannot be had.
void resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                   InstructionSet set);

// Allocates a bitmap of new_width x new_height with the source's depth, fills it
// from the source (a standard 8- or 24-bit bitmap), gives an 8-bit result a grey
// palette (inverted for a min-is-white source) and the source's dots per metre.
// Returns null, having written nothing, when the sizes are 0 or the library
// cannot allocate the bitmap. The caller owns the result.
FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height);
