// Image input and output through the imaging library: loading, the
// library's messages, and the one place where its bitmaps (bottom first,
// their own channel order, palettes) meet the resampler and the streamed
// writer, which know nothing of them. It writes no line of its own: loading
// returns why it failed, and the library's messages, for the caller to show.
#pragma once

#include <FreeImage.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "engine.h"

namespace tezmor::imageio {

// --- Library diagnostics ----------------------------------------------------

// Installs `show` as the library's message hook in this process, and silences
// the TIFF codec beneath it, which would otherwise print its own notes to
// standard error. The first thing the tool does. Loading keeps the messages
// of its decoding process apart, in its result.
void install_library_diagnostics(FreeImage_OutputMessageFunction show);

// --- Loading ----------------------------------------------------------------

// Why a load gave no bitmap.
enum class LoadFailure {
  none,
  not_found,             // no such file, or the library could not load it (its messages may say why)
  not_readable,          // a file in no format the library reads, by its content or its name
  no_descriptor_free,    // no file descriptor for the input or the hand-over
  no_decoder_process,    // no process could be started to decode it
  decoder_killed,        // the decoding process died by `signal_number`
  over_file_size_limit,  // the decoded `width` x `height` image passed the file size limit on its way back
  no_memory,             // the decoded `width` x `height` image could not be handed back
};

// One message of the library, with the format it names ("(null)" is shown
// for FIF_UNKNOWN).
struct LibraryMessage {
  FREE_IMAGE_FORMAT format;
  std::string text;
};

struct LoadResult {
  FIBITMAP* bitmap = nullptr;  // the caller's, released with release_image; null unless failure is none
  LoadFailure failure = LoadFailure::none;
  int signal_number = 0;                // decoder_killed
  std::uint32_t width = 0, height = 0;  // over_file_size_limit, no_memory, a picture saved as decoded
  // What the library said while it loaded, in order, a successful load's too;
  // shown before anything else the run says. Those past the first 64 KiB of
  // messages are dropped.
  std::vector<LibraryMessage> messages;
};

// Loads `path`, finding the format from the content first and from the name
// when the content says nothing. Writes nothing.
//
// The library decodes in a child process, so that a decoder that crashes on a
// malformed file cannot take the tool down: a child killed by a signal gives
// decoder_killed, with the messages it had given until then. The child runs
// with an address-space limit of the machine's physical memory, dumps no core,
// goes if the tool goes, and hands the bitmap back through shared memory that
// the returned bitmap wraps in place. A path that cannot seek (a pipe, a FIFO)
// is read once, into memory, and detected and decoded from there.
LoadResult load_image(const char* path, int flags);

// load_image, and while the child still decodes, where its decoder gives
// the rows as they come (a PNG of 8-bit grey or colour without interlacing,
// a JPEG of 8-bit grey or colour, a TIFF of one such plane in strips, in the
// tool, whose executable carries the decoders' hooks), resampled by
// `ratio` and saved as `name` from those rows: the save ends a short tail
// after the decode. The rows are the picture's only once the child has found
// them to be those of the bitmap that the library returned; otherwise, or
// where the child fails, that save stops and leaves no file, and
// saved_as_decoded is false, for the caller to go on with the bitmap handed
// back (if any) as after load_image. status is the save's, when it ran to
// its end on the final rows.
struct LoadedAndSaved {
  LoadResult load;
  bool saved_as_decoded = false;
  engine::SaveStatus status = engine::SaveStatus::not_written;
};
LoadedAndSaved load_and_save_as_decoded(const char* path, int flags, double ratio, const char* name);

// Releases any bitmap of the tool; one that load_image gave also lets go of
// the memory its pixels live in.
void release_image(FIBITMAP* bitmap);

// --- Handing a decoded bitmap across processes --------------------------------

// The decoding child's side: writes `bitmap` (type, size, depth, masks,
// palette, dots per metre and pixels) to the file `descriptor` as one block,
// giving each piece of the pixels back to the system once it is written, so
// that the process never holds two copies: the bitmap may only be released
// afterwards, not read. False when a write fails, errno telling why (EFBIG
// past a file size limit). With `pixels_in_place`, the block holds the very
// pixels already (published as they were decoded), and only the rest goes.
bool hand_over_bitmap(FIBITMAP* bitmap, int descriptor, bool pixels_in_place = false);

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
// a 24-bit one. The expansion keeps the dots per metre. `unneeded` when
// `source` needs no expansion, `no_memory` when it needs one the library
// cannot allocate; the bitmap, the caller's, only when `expanded`.
enum class Expansion { expanded, unneeded, no_memory };
struct ExpandedPalette {
  Expansion outcome;
  FIBITMAP* bitmap;
};
ExpandedPalette expand_palette(FIBITMAP* source);

// --- Saving -----------------------------------------------------------------

// The fixed name of the output, in the current directory.
inline constexpr const char* output_file_name = "filtered.tif";

// --- Bitmaps for the engine ----------------------------------------------------

// A bitmap's rows as the engine takes them, top first: read from the
// bitmap's last scanline in memory up, with a negative pitch.
resample::SourceRows top_first_rows(FIBITMAP* bitmap);

// Which byte of a bitmap's pixel holds each of the file's channels.
inline constexpr engine::ChannelOrder bitmap_channel_order = {FI_RGBA_RED, FI_RGBA_GREEN, FI_RGBA_BLUE};

// Resamples `source` (a standard 8- or 24-bit bitmap) to the size and writes
// it through engine::save_resampled: the source's channels and dots per
// metre, and for 8 bits the grey palette, inverted for a min-is-white source.
engine::SaveStatus save_bitmap_resampled(FIBITMAP* source, std::uint32_t width, std::uint32_t height, const char* name);

}  // namespace tezmor::imageio
