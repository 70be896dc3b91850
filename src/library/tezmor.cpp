// The C library: checks every argument, maps the engine's outcomes to
// status codes, and keeps every exception inside. Pictures arrive top first,
// red, green, blue, as the engine holds them.
#include "tezmor/tezmor.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "engine.h"
#include "picture_limits.h"
#include "replacing_file.h"

// The header's largest side is the engine's.
static_assert(TEZMOR_LARGEST_SIDE == tezmor::common::largest_side);

#define TEZMOR_TEXT(x) #x
#define TEZMOR_VERSION_TEXT(major, minor, patch) TEZMOR_TEXT(major) "." TEZMOR_TEXT(minor) "." TEZMOR_TEXT(patch)

namespace {

using tezmor::common::CallWatch;
using tezmor::common::end_kept_helpers;
using tezmor::common::largest_side;
using tezmor::common::set_signal_cleanup;
using tezmor::common::usable_processors;
using tezmor::engine::file_channel_order;
using tezmor::engine::RowsInMemory;
using tezmor::engine::save_resampled;
using tezmor::engine::save_rows;
using tezmor::engine::SaveStatus;
using tezmor::resample::best_instruction_set;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::resample_image;
using tezmor::resample::ResampleResult;
using tezmor::resample::resampling_threads;
using tezmor::resample::SizeCheck;
using tezmor::resample::SourceRows;
using tezmor::tiff::TiffPicture;

bool side_fits(std::uint32_t side) { return side >= 1 && side <= largest_side; }

// Rows of width x channels bytes, stride apart, the last at (height - 1) x
// stride: every offset must fit a pointer difference.
int check_rows(std::uint32_t width, std::uint32_t height, std::size_t stride, unsigned channels) {
  if (!side_fits(width) || !side_fits(height)) return TEZMOR_ERROR_INVALID_SIZE;
  if (channels != 1 && channels != 3) return TEZMOR_ERROR_INVALID_CHANNELS;
  const std::uint64_t row_bytes = std::uint64_t{width} * channels;
  if (stride < row_bytes || stride > static_cast<std::uint64_t>(PTRDIFF_MAX) / height)
    return TEZMOR_ERROR_INVALID_STRIDE;
  return TEZMOR_OK;
}

int check_picture(unsigned channels, int min_is_white, std::int32_t dots_per_metre_x, std::int32_t dots_per_metre_y) {
  if ((min_is_white && channels != 1) || dots_per_metre_x < 0 || dots_per_metre_y < 0)
    return TEZMOR_ERROR_INVALID_PICTURE;
  return TEZMOR_OK;
}

SourceRows rows_of(const std::uint8_t* rows, std::uint32_t width, std::uint32_t height, std::size_t stride) {
  return {rows, static_cast<std::ptrdiff_t>(stride), width, height};
}

TiffPicture picture_of(std::uint32_t width, std::uint32_t height, unsigned channels, int min_is_white,
                       std::int32_t dots_per_metre_x, std::int32_t dots_per_metre_y) {
  return {width,
          height,
          channels,
          min_is_white != 0,
          static_cast<unsigned>(dots_per_metre_x),
          static_cast<unsigned>(dots_per_metre_y)};
}

unsigned writer_threads(unsigned threads) { return threads == 0 ? usable_processors() : threads; }

int status_of(SaveStatus status) {
  switch (status) {
    case SaveStatus::written: return TEZMOR_OK;
    case SaveStatus::no_memory_to_resample:
    case SaveStatus::no_memory_to_write: return TEZMOR_ERROR_OUT_OF_MEMORY;
    case SaveStatus::stopped: return TEZMOR_ERROR_CANCELLED;
    case SaveStatus::not_written: break;
    case SaveStatus::not_a_file: return TEZMOR_ERROR_NOT_A_FILE;
  }
  return TEZMOR_ERROR_WRITE_FAILED;
}

int status_of(ResampleResult result) {
  switch (result) {
    case ResampleResult::done: return TEZMOR_OK;
    case ResampleResult::stopped: return TEZMOR_ERROR_CANCELLED;
    case ResampleResult::no_memory: break;
  }
  return TEZMOR_ERROR_OUT_OF_MEMORY;
}

// The struct's fields as its first version has them. A size that covers
// them all is a caller's of this version or a later one; fields added later
// are to be read only where the caller's size covers them.
constexpr std::size_t first_options_size = offsetof(tezmor_options, progress_context) + sizeof(void*);

struct CallOptions {
  unsigned threads = 0;
  CallWatch watch;
};

int read_options(const tezmor_options* options, CallOptions* call) {
  if (!options) return TEZMOR_OK;
  if (options->size < first_options_size) return TEZMOR_ERROR_INVALID_OPTIONS;
  call->threads = options->threads;
  call->watch = CallWatch{options->cancel, options->progress, options->progress_context};
  return TEZMOR_OK;
}

// The share of 1, told once a call has succeeded (see tell_progress).
int told_if_done(int status, const CallWatch& watch) {
  if (status == TEZMOR_OK && watch.progress) watch.progress(watch.context, 1.0);
  return status;
}

tezmor_options threads_only(unsigned threads) { return {sizeof(tezmor_options), threads, nullptr, nullptr, nullptr}; }

// The only exceptions the engine can raise are those of memory running out
// (std::bad_alloc, and the length errors of containers sized by a picture).
template <typename Call>
int without_exceptions(Call call) {
  try {
    return call();
  } catch (...) {
    return TEZMOR_ERROR_OUT_OF_MEMORY;
  }
}

}  // namespace

extern "C" {

int tezmor_output_size(uint32_t width, uint32_t height, double ratio, uint32_t* out_width, uint32_t* out_height) {
  if (!out_width || !out_height) return TEZMOR_ERROR_NULL_POINTER;
  if (!side_fits(width) || !side_fits(height)) return TEZMOR_ERROR_INVALID_SIZE;
  const OutputSize size = output_size(ratio, width, height);
  *out_width = size.width;
  *out_height = size.height;
  switch (size.check) {
    case SizeCheck::fits: return TEZMOR_OK;
    case SizeCheck::ratio_not_positive: return TEZMOR_ERROR_RATIO_NOT_POSITIVE;
    case SizeCheck::empty: return TEZMOR_ERROR_EMPTY_OUTPUT;
    case SizeCheck::oversized: return TEZMOR_ERROR_OVERSIZED_OUTPUT;
  }
  return TEZMOR_ERROR_OVERSIZED_OUTPUT;
}

int tezmor_resample(const uint8_t* source, uint32_t width, uint32_t height, size_t source_stride, unsigned channels,
                    uint8_t* output, uint32_t out_width, uint32_t out_height, size_t output_stride, unsigned threads) {
  const tezmor_options options = threads_only(threads);
  return tezmor_resample_ex(source, width, height, source_stride, channels, output, out_width, out_height,
                            output_stride, &options);
}

int tezmor_write_tiff(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                      unsigned channels, int min_is_white, int32_t dots_per_metre_x, int32_t dots_per_metre_y,
                      unsigned threads) {
  const tezmor_options options = threads_only(threads);
  return tezmor_write_tiff_ex(path, pixels, width, height, stride, channels, min_is_white, dots_per_metre_x,
                              dots_per_metre_y, &options);
}

int tezmor_resample_to_tiff(const char* path, const uint8_t* source, uint32_t width, uint32_t height,
                            size_t source_stride, unsigned channels, uint32_t out_width, uint32_t out_height,
                            int min_is_white, int32_t dots_per_metre_x, int32_t dots_per_metre_y, unsigned threads) {
  const tezmor_options options = threads_only(threads);
  return tezmor_resample_to_tiff_ex(path, source, width, height, source_stride, channels, out_width, out_height,
                                    min_is_white, dots_per_metre_x, dots_per_metre_y, &options);
}

int tezmor_resample_ex(const uint8_t* source, uint32_t width, uint32_t height, size_t source_stride, unsigned channels,
                       uint8_t* output, uint32_t out_width, uint32_t out_height, size_t output_stride,
                       const tezmor_options* options) {
  CallOptions call;
  if (const int status = read_options(options, &call)) return status;
  if (!source || !output) return TEZMOR_ERROR_NULL_POINTER;
  if (const int status = check_rows(width, height, source_stride, channels)) return status;
  if (const int status = check_rows(out_width, out_height, output_stride, channels)) return status;
  return told_if_done(
      without_exceptions([&] {
        const unsigned workers = call.threads == 0 ? resampling_threads(out_width, out_height, channels) : call.threads;
        return status_of(resample_image(rows_of(source, width, height, source_stride), output,
                                        static_cast<std::ptrdiff_t>(output_stride), out_width, out_height, channels,
                                        workers, best_instruction_set(), call.watch));
      }),
      call.watch);
}

int tezmor_write_tiff_ex(const char* path, const uint8_t* pixels, uint32_t width, uint32_t height, size_t stride,
                         unsigned channels, int min_is_white, int32_t dots_per_metre_x, int32_t dots_per_metre_y,
                         const tezmor_options* options) {
  CallOptions call;
  if (const int status = read_options(options, &call)) return status;
  if (!path || !pixels) return TEZMOR_ERROR_NULL_POINTER;
  if (const int status = check_rows(width, height, stride, channels)) return status;
  if (const int status = check_picture(channels, min_is_white, dots_per_metre_x, dots_per_metre_y)) return status;
  return told_if_done(
      without_exceptions([&] {
        const RowsInMemory rows{pixels, static_cast<std::ptrdiff_t>(stride), channels, file_channel_order};
        return status_of(
            save_rows(rows, picture_of(width, height, channels, min_is_white, dots_per_metre_x, dots_per_metre_y), path,
                      writer_threads(call.threads), call.watch));
      }),
      call.watch);
}

int tezmor_resample_to_tiff_ex(const char* path, const uint8_t* source, uint32_t width, uint32_t height,
                               size_t source_stride, unsigned channels, uint32_t out_width, uint32_t out_height,
                               int min_is_white, int32_t dots_per_metre_x, int32_t dots_per_metre_y,
                               const tezmor_options* options) {
  CallOptions call;
  if (const int status = read_options(options, &call)) return status;
  if (!path || !source) return TEZMOR_ERROR_NULL_POINTER;
  if (const int status = check_rows(width, height, source_stride, channels)) return status;
  if (!side_fits(out_width) || !side_fits(out_height)) return TEZMOR_ERROR_INVALID_SIZE;
  if (const int status = check_picture(channels, min_is_white, dots_per_metre_x, dots_per_metre_y)) return status;
  return told_if_done(
      without_exceptions([&] {
        return status_of(save_resampled(
            rows_of(source, width, height, source_stride), file_channel_order,
            picture_of(out_width, out_height, channels, min_is_white, dots_per_metre_x, dots_per_metre_y), path,
            writer_threads(call.threads), call.watch));
      }),
      call.watch);
}

const char* tezmor_error_message(int code) {
  switch (code) {
    case TEZMOR_OK: return "Success.";
    case TEZMOR_ERROR_RATIO_NOT_POSITIVE: return "The ratio must be a finite number greater than 0.";
    case TEZMOR_ERROR_EMPTY_OUTPUT: return "The output would have no pixels.";
    case TEZMOR_ERROR_OVERSIZED_OUTPUT: return "The output would be over TEZMOR_LARGEST_SIDE pixels wide or high.";
    case TEZMOR_ERROR_NULL_POINTER: return "A pointer argument is null.";
    case TEZMOR_ERROR_INVALID_SIZE: return "A width or height is 0 or over TEZMOR_LARGEST_SIDE.";
    case TEZMOR_ERROR_INVALID_CHANNELS: return "The channels must be 1 or 3.";
    case TEZMOR_ERROR_INVALID_STRIDE: return "A stride is shorter than a row or too large.";
    case TEZMOR_ERROR_INVALID_PICTURE:
      return "Only grey pictures may be min-is-white, and dots per metre cannot be negative.";
    case TEZMOR_ERROR_OUT_OF_MEMORY: return "Not enough memory.";
    case TEZMOR_ERROR_WRITE_FAILED: return "The file could not be written.";
    case TEZMOR_ERROR_NOT_A_FILE: return "The path names a folder, FIFO, device or socket, not a file.";
    case TEZMOR_ERROR_CANCELLED: return "The call was cancelled.";
    case TEZMOR_ERROR_INVALID_OPTIONS: return "The options' size is below that of any struct tezmor_options.";
  }
  return "Unknown status code.";
}

const char* tezmor_version(void) {
  return TEZMOR_VERSION_TEXT(TEZMOR_VERSION_MAJOR, TEZMOR_VERSION_MINOR, TEZMOR_VERSION_PATCH);
}

void tezmor_release_threads(void) { end_kept_helpers(); }

void tezmor_set_signal_cleanup(int enabled) { set_signal_cleanup(enabled != 0); }
}
