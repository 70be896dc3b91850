// Every message text of the tool, in one place.
#include "console.h"

#include <cstdio>
#include <cstring>

#include "picture_limits.h"

namespace tezmor::driver {

void report_library_message(FREE_IMAGE_FORMAT format, const char* message) {
  const char* name = FreeImage_GetFormatFromFIF(format);
  std::fputs("\n*** ", stdout);
  std::printf("%s Format\n", name ? name : "(null)");
  std::fputs(message ? message : "", stdout);
  std::fputs(" ***\n", stdout);
}

void say_usage() { std::fputs("Usage : tezmor <input_file> <ratio (double)>\n", stdout); }

void say_unsupported_color_mode() { std::printf("%s\n", "Unsupported color mode."); }

void say_not_found(const char* path) { std::printf("%s%s%s\n", "File \"", path, "\" not found."); }

void say_not_readable(const char* path) {
  std::printf("File \"%s\" is not in an image format that can be read.\n", path);
}

void say_could_not_decode(const char* path, int signal_number) {
  const char* name = sigabbrev_np(signal_number);
  if (name)
    std::printf("File \"%s\" could not be decoded: the decoder was killed by SIG%s.\n", path, name);
  else
    std::printf("File \"%s\" could not be decoded: the decoder was killed by signal %d.\n", path, signal_number);
}

void say_no_decoder_process(const char* path) {
  std::printf("File \"%s\" could not be decoded: no process could be started to decode it.\n", path);
}

void say_no_descriptor_free(const char* path) {
  std::printf("File \"%s\" could not be decoded: no file descriptor was free.\n", path);
}

void say_over_file_size_limit(const char* path, std::uint32_t width, std::uint32_t height) {
  std::printf(
      "File \"%s\" could not be decoded: the decoded %u x %u image is larger than the file size limit "
      "(ulimit -f).\n",
      path, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

void say_not_enough_memory(std::uint32_t width, std::uint32_t height) {
  std::printf("Not enough memory for a %u x %u image.\n", static_cast<unsigned>(width), static_cast<unsigned>(height));
}

void say_ratio_not_positive(const char* ratio_text) {
  std::printf("Invalid ratio \"%s\": it must be a finite number greater than 0.\n", ratio_text);
}

void say_ratio_gives_empty_image(const char* ratio_text, std::uint32_t width, std::uint32_t height) {
  std::printf("Invalid ratio \"%s\": the output would be %u x %u pixels.\n", ratio_text, static_cast<unsigned>(width),
              static_cast<unsigned>(height));
}

void say_ratio_gives_oversized_image(const char* ratio_text) {
  std::printf("Invalid ratio \"%s\": the output would be over %u pixels wide or high.\n", ratio_text,
              static_cast<unsigned>(common::largest_side));
}

void say_could_not_write(const char* name) { std::printf("Could not write \"%s\".\n", name); }

}  // namespace tezmor::driver
