// What the tests, fuzz targets and benchmarks call besides the rooms' own
// entries: the arithmetic's plain statement that every faster path is held
// to, the in-memory resampler over whole blocks and bitmaps, whole bitmaps
// through the streamed writer, and the library's own save. None of it is
// installed or shipped in the tool, the C library or the module.
#pragma once

#include <FreeImage.h>

#include <cstdint>

#include "engine.h"
#include "imageio.h"
#include "resample.h"
#include "writer.h"

namespace tezmor::resample {

// The plain statement of the arithmetic: one output sample at a time, the
// weights evaluated for every tap, the blocks top first (the grid's rows
// counted from their bottom). Writes the first width * channels bytes of
// each destination row. Source and destination hold the same number of
// channels (1 or 3) and are at least 1 x 1.
void resample_scalar(const SampleBlock& source, const SampleBlock& destination, unsigned channels);

// resample_image from one block into another, unwatched. Returns how many
// workers ran; 0, with nothing written, when not even the plan and one
// workspace can be had.
unsigned resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                       InstructionSet set);

// The bytes a plan holds beyond a worker's workspace: itself and its column
// tables, when it keeps them for the whole width.
std::size_t resample_plan_bytes(const ResamplePlan& plan);

}  // namespace tezmor::resample

namespace tezmor::imageio {

// Writes `bitmap` as TIFF (the format the library gives for output_file_name,
// default options) to a new temporary file beside `name`, checks every write,
// the flush and the close, and only then renames it onto `name`. On failure
// nothing is left behind and any earlier file of that name is untouched.
bool save_replacing(FIBITMAP* bitmap, const char* name);

// Allocates a bitmap of new_width x new_height with the source's depth, fills it
// from the source (a standard 8- or 24-bit bitmap), gives an 8-bit result a grey
// palette (inverted for a min-is-white source) and the source's dots per metre.
// Returns null, having written nothing, when the sizes are 0 or over
// largest_side, or the memory for the bitmap or the resampling cannot be had.
// The caller owns the result. Its pixels are those save_bitmap_resampled
// writes.
FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height);

// What a bitmap that save_bitmap_streamed accepts describes (8-bit with a grey
// or inverted grey palette, or 24-bit); false for any other bitmap.
bool picture_of_bitmap(FIBITMAP* bitmap, tiff::TiffPicture* picture);

// A whole bitmap's scanlines as the engine's rows in memory (see
// engine::rows_producer): top first, in the library's channel order.
engine::RowsInMemory bitmap_rows(FIBITMAP* bitmap);

// save_streamed for a whole bitmap that picture_of_bitmap accepts; false for
// any other.
bool save_bitmap_streamed(FIBITMAP* bitmap, const char* name, unsigned threads);

}  // namespace tezmor::imageio
