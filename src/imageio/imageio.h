// Image input and output through the imaging library: loading, the
// library's messages, and the one place where its bitmaps (bottom first,
// their own channel order, palettes) meet the resampler and the streamed
// writer, which know nothing of them; and every line the tool writes to the
// console.
//
// All console output goes to standard output, in the order it happens; the
// tool writes nothing to standard error.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

#include "resample.h"
#include "writer.h"

// --- Library diagnostics ----------------------------------------------------

// Frames one message of the imaging library with the name of its format:
// "\n*** <name> Format\n<message> ***\n", "(null)" standing for a format the
// library does not name. The message is written verbatim.
void report_library_message(FREE_IMAGE_FORMAT format, const char* message);

// Installs report_library_message as the library's message hook, and silences
// the TIFF codec beneath it, which would otherwise print its own notes to
// standard error. The first thing the tool does.
void install_library_diagnostics();

// --- Loading ----------------------------------------------------------------

// Loads `path`, finding the format from the content first and from the name
// when the content says nothing. Returns a bitmap the caller owns and releases
// with release_image, or null after writing the line that says why (the
// library's own messages come first).
//
// The library decodes in a child process, so that a decoder that crashes on a
// malformed file cannot take the tool down: a child killed by a signal gives
// the could-not-decode line. The child runs with an address-space limit of the
// machine's physical memory, dumps no core, goes if the tool goes, and hands
// the bitmap back through shared memory that the returned bitmap wraps in
// place. A path that cannot seek (a pipe, a FIFO) is read once, into memory,
// and detected and decoded from there.
FIBITMAP* load_image(const char* path, int flags);

// Releases any bitmap of the tool; one that load_image gave also lets go of
// the memory its pixels live in.
void release_image(FIBITMAP* bitmap);

// --- Handing a decoded bitmap across processes --------------------------------

// The decoding child's side: writes `bitmap` (type, size, depth, masks,
// palette, dots per metre and pixels) to the file `descriptor` as one block,
// giving each piece of the pixels back to the system once it is written, so
// that the process never holds two copies: the bitmap may only be released
// afterwards, not read. False when a write fails, errno telling why (EFBIG
// past a file size limit).
bool hand_over_bitmap(FIBITMAP* bitmap, int descriptor);

// The tool's side: a bitmap whose pixels are those inside `block`, which the
// caller keeps alive until after FreeImage_Unload; null unless the block's
// header describes a bitmap that the library has and that lies wholly within
// the `size` bytes. Whatever the bytes, nothing outside the block is read or
// written and nothing of the pixels' size is allocated.
FIBITMAP* wrap_decoded_block(BYTE* block, std::size_t size);

// --- Preparing the source ---------------------------------------------------

// True for an 8-bit bitmap whose palette is the full reversed grey ramp, entry
// i being grey 255 - i: its indices are grey levels with white at 0, and the
// result keeps them and that palette. The one test of min-is-white for every
// part of the tool. The library's colour type says FIC_MINISWHITE for any grey
// palette whose entries are each i or 255 - i, however mixed, whose indices
// are no levels at all.
bool is_min_is_white(FIBITMAP* bitmap);

// An 8-bit bitmap whose indices are not its grey levels (a colour palette, or
// a grey one other than the ramp and the full reversed ramp) resampled index
// by index would turn its picture into noise; this gives the pixels' own
// values instead: an 8-bit grey bitmap when every palette entry is grey, else
// a 24-bit one. The expansion keeps the dots per metre. Returns null when
// `source` needs no expansion; sets `*failed` when it needs one the library
// cannot allocate.
FIBITMAP* expand_palette(FIBITMAP* source, bool* failed);

// --- Saving -----------------------------------------------------------------

// The fixed name of the output, in the current directory.
inline constexpr const char* output_file_name = "filtered.tif";

// Writes `bitmap` as TIFF (the format the library gives for output_file_name,
// default options) to a new temporary file beside `name`, checks every write,
// the flush and the close, and only then renames it onto `name`. On failure
// nothing is left behind and any earlier file of that name is untouched.
bool save_replacing(FIBITMAP* bitmap, const char* name);

// --- Bitmaps for the resampler and the writer ---------------------------------

// Allocates a bitmap of new_width x new_height with the source's depth, fills it
// from the source (a standard 8- or 24-bit bitmap), gives an 8-bit result a grey
// palette (inverted for a min-is-white source) and the source's dots per metre.
// Returns null, having written nothing, when the sizes are 0 or over
// largest_side, or the memory for the bitmap or the resampling cannot be had.
// The caller owns the result.
FIBITMAP* resample_bspline(FIBITMAP* source, std::uint32_t new_width, std::uint32_t new_height);

// What a bitmap that save_bitmap_streamed accepts describes (8-bit with a grey
// or inverted grey palette, or 24-bit); false for any other bitmap.
bool picture_of_bitmap(FIBITMAP* bitmap, TiffPicture* picture);

// A producer of a whole bitmap's scanlines in file order: top first, red,
// green, blue.
RowProducer bitmap_rows(FIBITMAP* bitmap);

// save_streamed for a whole bitmap that picture_of_bitmap accepts; false for
// any other.
bool save_bitmap_streamed(FIBITMAP* bitmap, const char* name, unsigned threads);

// Resamples `source` (a standard 8- or 24-bit bitmap) to the size and writes
// it as resample_bspline's result, through the writer's save_resampled.
ResampledSave save_resampled(FIBITMAP* source, std::uint32_t width, std::uint32_t height, const char* name);

// --- The tool's own lines ---------------------------------------------------

void say_usage();
void say_unsupported_color_mode();
void say_not_found(const char* path);
void say_not_readable(const char* path);
void say_could_not_decode(const char* path, int signal_number);
void say_no_decoder_process(const char* path);
void say_no_descriptor_free(const char* path);
void say_over_file_size_limit(const char* path, std::uint32_t width, std::uint32_t height);
void say_not_enough_memory(std::uint32_t width, std::uint32_t height);
void say_ratio_not_positive(const char* ratio_text);
void say_ratio_gives_empty_image(const char* ratio_text, std::uint32_t width, std::uint32_t height);
void say_ratio_gives_oversized_image(const char* ratio_text);
void say_could_not_write(const char* name);
