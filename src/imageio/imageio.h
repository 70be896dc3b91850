// Image input and output through the imaging library, and every line the tool
// writes to the console.
//
// All console output goes to standard output, in the order it happens; the
// tool writes nothing to standard error.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>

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

// What a streamed output file describes: an 8-bit grey picture (black at 0,
// or white at 0), or a 24-bit colour one, with its dots per metre.
struct TiffPicture {
  std::uint32_t width, height;
  unsigned channels;  // 1 or 3
  bool min_is_white;  // 8-bit, white at 0: the inverted grey palette
  unsigned dots_per_metre_x, dots_per_metre_y;
};

// Computes output scanlines first..end-1 in file order (0 is the top of the
// picture, the library's bitmap scanline height-1), scanline f at
// rows + (f - first) * stride, each pixel's bytes in the order the library's
// bitmaps hold them. Called concurrently for different ranges, each call on
// worker `worker` (0 <= worker < threads) and never two at once on one
// worker, so that a producer may keep a workspace per worker.
struct RowProducer {
  void (*produce)(void* context, unsigned worker, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                  std::size_t stride);
  void* context;
};

// Writes the picture as TIFF, byte for byte the file the library's save
// writes for the same bitmap, to a new temporary file beside `name` on
// `threads` workers (the calling thread being one of them), and renames it
// onto `name` as save_replacing does. The bytes do not depend on `threads`.
// Rows are produced, compressed and written a few strips at a time, never the
// whole picture at once. A picture whose classic TIFF file would pass 4 GiB is
// written as BigTIFF (rows produced a second time); the library's save would
// cut it short.
bool save_streamed(const TiffPicture& picture, const char* name, unsigned threads, RowProducer producer);

// save_streamed for a whole bitmap: 8-bit with a grey or inverted grey
// palette, or 24-bit. False for any other bitmap.
bool save_bitmap_streamed(FIBITMAP* bitmap, const char* name, unsigned threads);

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
