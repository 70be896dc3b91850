/* libtezmor: scales 8-bit grey and 24-bit colour pictures with cubic
 * B-spline weights over a 4 x 4 neighbourhood, in IEEE double precision with
 * every operation rounded, and writes them as TIFF. Its pixels and files are
 * those of the tezmor tool, to the byte, on every machine, thread count and
 * build.
 *
 * Pictures are 8-bit samples, 1 channel (grey) or 3 (red, green, blue),
 * interleaved; rows top first, `stride` bytes from the start of one row to
 * the next (at least width x channels). Every call returns TEZMOR_OK (0) or
 * one of the TEZMOR_ERROR_ codes, which tezmor_error_message describes; a
 * call that fails has written no output pixel and no file. No call exits,
 * aborts, prints, or lets a C++ exception out; memory that runs out is
 * TEZMOR_ERROR_OUT_OF_MEMORY. Any number of threads may call at once, on
 * pictures and files of their own. `threads` is the most worker threads a
 * call uses, 0 for as many as the process's affinity mask allows (fewer for a
 * small picture); the result never depends on it.
 *
 * Arithmetic: output pixel (i, j), i counted from the BOTTOM row of the
 * picture and j from the left, samples the source at
 * (i x H / H' - 0.5, j x W / W' - 0.5), the base index truncated toward zero;
 * taps outside the picture repeat the edge sample; the weighted sum is
 * truncated to a byte. Rows are passed top first, but the grid is anchored
 * at the bottom, as the tool's is.
 */
#ifndef TEZMOR_TEZMOR_H
#define TEZMOR_TEZMOR_H

#include <stddef.h>
#include <stdint.h>

#define TEZMOR_VERSION_MAJOR 1
#define TEZMOR_VERSION_MINOR 1
#define TEZMOR_VERSION_PATCH 0
/* The version as one number, major x 10000 + minor x 100 + patch, for #if. */
#define TEZMOR_VERSION (TEZMOR_VERSION_MAJOR * 10000 + TEZMOR_VERSION_MINOR * 100 + TEZMOR_VERSION_PATCH)

/* The largest width or height of any picture, input or output. */
#define TEZMOR_LARGEST_SIDE 2147483647u

#if defined(__GNUC__)
#define TEZMOR_API __attribute__((visibility("default")))
#else
#define TEZMOR_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

enum tezmor_status {
  TEZMOR_OK = 0,
  TEZMOR_ERROR_RATIO_NOT_POSITIVE = 1, /* the ratio is not a number above 0 */
  TEZMOR_ERROR_EMPTY_OUTPUT = 2,       /* a side of the output truncates to 0 */
  TEZMOR_ERROR_OVERSIZED_OUTPUT = 3,   /* a side of the output is over TEZMOR_LARGEST_SIDE */
  TEZMOR_ERROR_NULL_POINTER = 4,       /* a pointer argument is null */
  TEZMOR_ERROR_INVALID_SIZE = 5,       /* a width or height is 0 or over TEZMOR_LARGEST_SIDE */
  TEZMOR_ERROR_INVALID_CHANNELS = 6,   /* channels is neither 1 nor 3 */
  TEZMOR_ERROR_INVALID_STRIDE = 7,     /* a stride is below width x channels, or too large to address */
  TEZMOR_ERROR_INVALID_PICTURE = 8,    /* min_is_white for colour, or dots per metre below 0 */
  TEZMOR_ERROR_OUT_OF_MEMORY = 9,      /* the memory for the work could not be had */
  TEZMOR_ERROR_WRITE_FAILED = 10,      /* the file could not be written completely */
  TEZMOR_ERROR_NOT_A_FILE = 11,        /* the path names a folder, FIFO, device or socket, left as it was */
  TEZMOR_ERROR_CANCELLED = 12,         /* the options' cancel flag stopped the call */
  TEZMOR_ERROR_INVALID_OPTIONS = 13    /* the options' size is below that of any struct tezmor_options */
};

/* The output size for a ratio, as the tool computes it: width x ratio and
 * height x ratio, each product rounded to double and truncated toward zero.
 * TEZMOR_ERROR_RATIO_NOT_POSITIVE for a ratio not above 0 (NaN included),
 * TEZMOR_ERROR_EMPTY_OUTPUT when a side truncates to 0 (*out_width and
 * *out_height then hold the truncated sides), TEZMOR_ERROR_OVERSIZED_OUTPUT
 * when a side passes TEZMOR_LARGEST_SIDE (an infinite ratio included). */
TEZMOR_API int tezmor_output_size(uint32_t width, uint32_t height, double ratio, uint32_t *out_width,
                                  uint32_t *out_height);

/* Resamples `source` (width x height) into `output` (out_width x
 * out_height), both with `channels` channels; writes the first out_width x
 * channels bytes of each output row and nothing else. Given a picture's rows
 * top first, the output rows are those of the tool's filtered.tif of that
 * picture, top first. The buffers must not overlap. */
TEZMOR_API int tezmor_resample(const uint8_t *source, uint32_t width, uint32_t height, size_t source_stride,
                               unsigned channels, uint8_t *output, uint32_t out_width, uint32_t out_height,
                               size_t output_stride, unsigned threads);

/* Writes `pixels` as TIFF to `path`, byte for byte the file the FreeImage
 * library's TIFF save writes for the same picture (LZW with the horizontal
 * predictor, its strips, tags and resolution in whole dots per inch), as the
 * tool writes filtered.tif: strips compressed on several threads, BigTIFF
 * where a classic file would pass 4 GiB. The file is written to a new
 * temporary file beside `path`, synced, and renamed onto `path` only when
 * complete; on failure no file is left and an earlier file at `path` is
 * untouched. min_is_white (grey only) marks 0 as white. While the temporary
 * file exists, a signal that ends the process and that the program left at
 * its default action removes it first, in the process that made it only
 * (see tezmor(3) and tezmor_set_signal_cleanup). `path` may have any length
 * the system takes. A path naming a folder, FIFO, device or socket gives
 * TEZMOR_ERROR_NOT_A_FILE and leaves it as it was; a symbolic link at `path`
 * is itself replaced, never what it points to. A regular file replaced keeps
 * its permission bits, and its owner and group where the process may set
 * them; a new file gets mode 0666 less the umask. After the rename the
 * folder is synced. On TEZMOR_ERROR_WRITE_FAILED and TEZMOR_ERROR_NOT_A_FILE
 * errno says why where the system gave a reason (EISDIR for a folder, ENOTSUP
 * for a FIFO, device or socket). */
TEZMOR_API int tezmor_write_tiff(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
                                 size_t stride, unsigned channels, int min_is_white, int32_t dots_per_metre_x,
                                 int32_t dots_per_metre_y, unsigned threads);

/* tezmor_resample and tezmor_write_tiff in one, the tool's own path: the
 * output is computed a few strips at a time as the file is written and never
 * held whole, so memory beyond the source stays a few chunks of rows per
 * thread at any output size. The file is the one tezmor_write_tiff would
 * write for tezmor_resample's output. */
TEZMOR_API int tezmor_resample_to_tiff(const char *path, const uint8_t *source, uint32_t width, uint32_t height,
                                       size_t source_stride, unsigned channels, uint32_t out_width, uint32_t out_height,
                                       int min_is_white, int32_t dots_per_metre_x, int32_t dots_per_metre_y,
                                       unsigned threads);

/* What a caller may ask of the _ex calls below, which are the calls above
 * with their `threads` argument moved in here. `size` is the struct's size
 * as the caller's header has it, sizeof(struct tezmor_options): later
 * versions add fields at the end, and the library reads only the fields
 * that `size` covers, taking the defaults for the rest and ignoring what
 * lies beyond the fields it knows. Zero is every field's default, so
 * `struct tezmor_options options = {sizeof options};` asks for nothing;
 * a null options pointer is the same. A size below the first version's
 * is TEZMOR_ERROR_INVALID_OPTIONS.
 *
 * `cancel`, when not null, is read between pieces of the work (a block of
 * output rows, a chunk of strips), never inside them: once any thread has
 * set it to nonzero, with an atomic store (C11's atomic_store on an
 * atomic_int, whose layout is an int's, or __atomic_store_n), the call
 * stops within about a piece's time and returns TEZMOR_ERROR_CANCELLED. A
 * cancelled write leaves no file, and an earlier file at its path is
 * untouched; a cancelled tezmor_resample_ex may have written some rows of
 * its output. The flag stays the caller's: the library never clears it.
 *
 * `progress`, when not null, is called on the thread that made the call,
 * and only there, between the same pieces of work, with the share of the
 * work done so far: at least 0 and below 1, never less than the share
 * before it. It is called with 1 exactly once, when the call has
 * succeeded, just before it returns. From the callback, a program may set
 * the cancel flag, or check for its own signals (a host language's
 * interpreter does so on its main thread). */
struct tezmor_options {
  size_t size;
  unsigned threads; /* as the calls' `threads` argument above */
  const int *cancel;
  void (*progress)(void *progress_context, double done);
  void *progress_context;
};

/* tezmor_resample, tezmor_write_tiff and tezmor_resample_to_tiff under
 * `options` (null for the defaults). */
TEZMOR_API int tezmor_resample_ex(const uint8_t *source, uint32_t width, uint32_t height, size_t source_stride,
                                  unsigned channels, uint8_t *output, uint32_t out_width, uint32_t out_height,
                                  size_t output_stride, const struct tezmor_options *options);
TEZMOR_API int tezmor_write_tiff_ex(const char *path, const uint8_t *pixels, uint32_t width, uint32_t height,
                                    size_t stride, unsigned channels, int min_is_white, int32_t dots_per_metre_x,
                                    int32_t dots_per_metre_y, const struct tezmor_options *options);
TEZMOR_API int tezmor_resample_to_tiff_ex(const char *path, const uint8_t *source, uint32_t width, uint32_t height,
                                          size_t source_stride, unsigned channels, uint32_t out_width,
                                          uint32_t out_height, int min_is_white, int32_t dots_per_metre_x,
                                          int32_t dots_per_metre_y, const struct tezmor_options *options);

/* A sentence in English for a status code; a fixed text for a code that
 * is none. Never null; the text is static. */
TEZMOR_API const char *tezmor_error_message(int code);

/* The library's version, "major.minor.patch", which may differ from the
 * TEZMOR_VERSION_ macros of the header a program was built with. */
TEZMOR_API const char *tezmor_version(void);

/* Ends the worker threads the library keeps waiting for its next call, so
 * that a program done with the library has none of its threads left. A call
 * running at the time on another thread ends them as it returns; the next
 * call starts threads afresh. Safe from any thread at any time. */
TEZMOR_API void tezmor_release_threads(void);

/* Whether the calls that write a file guard its temporary file against the
 * signals that end the process, for the whole process; on unless set off.
 * With 0 the library installs no signal handler from then on, and puts back
 * to the default action those it installed that are still in place; a
 * temporary file then stays where such a signal ends the process, as any
 * program's does. Meant for a program that handles signals itself, before
 * its first write; any nonzero value turns the guard on again. */
TEZMOR_API void tezmor_set_signal_cleanup(int enabled);

#ifdef __cplusplus
}
#endif

#endif /* TEZMOR_TEZMOR_H */
