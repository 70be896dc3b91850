// Every line the tool writes, and the one place that writes them: the
// tool's own lines and the imaging library's messages, framed. All of it
// goes to standard output, in the order it happens; the tool writes nothing
// to standard error.
#pragma once

#include <FreeImage.h>

#include <cstdint>

namespace tezmor::driver {

// Frames one message of the imaging library with the name of its format:
// "\n*** <name> Format\n<message> ***\n", "(null)" standing for a format the
// library does not name. The message is written verbatim.
void report_library_message(FREE_IMAGE_FORMAT format, const char* message);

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

}  // namespace tezmor::driver
