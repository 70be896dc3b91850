// The pieces of the streamed TIFF writer that its files share.
#pragma once

#include <tiffio.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "writer.h"

// --- Layout ----------------------------------------------------------------

// Whether libtiff reported an error on one TIFF. Its handlers are per file, so
// that each writer sees its own errors and nothing reaches standard error.
struct TiffErrors {
  bool seen = false;
};

struct TiffClientProcs {
  TIFFReadWriteProc read, write;
  TIFFSeekProc seek;
  TIFFCloseProc close;
  TIFFSizeProc size;
};

// Opens a TIFF over `handle` for writing, little-endian on every machine,
// classic or BigTIFF, its errors noted in `*errors`. Null on failure.
TIFF* open_tiff_for_writing(thandle_t handle, const TiffClientProcs& procs, bool big, TiffErrors* errors);

// Sets the tags the imaging library's save sets for such a picture, rows per
// strip included, and returns the rows per strip; 0 when libtiff refuses any.
// The same picture gives the same tags and rows per strip on every TIFF.
std::uint32_t describe_picture(TIFF* tiff, const TiffPicture& picture);

// --- Compressing strips ----------------------------------------------------

// One worker's compressor: an in-memory TIFF of the picture's layout whose
// strips land in the caller's buffer instead of a file.
struct StripEncoder {
  TIFF* tiff = nullptr;
  TiffErrors errors;
  std::vector<std::uint8_t>* sink = nullptr;  // where compressed strips go
  // Or, when set, where they go instead: straight to the file.
  bool (*forward)(void* context, std::uint8_t* bytes, std::size_t count) = nullptr;
  void* forward_context = nullptr;
  std::uint64_t position = 0;  // in the TIFF's view of its file
  std::uint32_t rows_per_strip = 0;
  std::size_t scanline_bytes = 0;
};

bool open_strip_encoder(StripEncoder* encoder, const TiffPicture& picture);

// The codec takes its tables and the strip arrays at its first scanline.
// This compresses one (`scanline`, whatever it holds) into a strip beyond the
// picture's, which no chunk ever asks for, so that it takes them now, while
// a worker that cannot have them can still stay out of the save; the
// picture's own strips compress as they would have.
bool warm_strip_encoder(StripEncoder* encoder, const TiffPicture& picture, std::uint8_t* scanline);
void close_strip_encoder(StripEncoder* encoder);

// Compresses strip `strip` from `size` bytes of file-order rows (which it
// overwrites with the predictor's differences) and appends it to `*sink`;
// the compressed byte count, or 0 on failure. With a null sink the bytes go
// to the encoder's forward function as the codec gives them.
std::uint64_t encode_strip(StripEncoder* encoder, std::uint32_t strip, std::uint8_t* rows, std::size_t size,
                           std::vector<std::uint8_t>* sink);
