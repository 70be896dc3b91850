// The C library: its pixels are those of the tool's filtered.tif, its files
// the tool's files, its arguments checked one by one, calls from many
// threads at once each get their own result, a forked child its parent's
// whatever the parent's threads were doing, and the paths it writes to are
// taken as the system takes them. Calls under options tell their progress on
// the calling thread and stop when another thread asks, leaving no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "lzw_encoder.h"
#include "tezmor/tezmor.h"
#include "tool_runner.h"

using tezmor::driver::parse_ratio;
using tezmor::lzw::lzw_codec_from_environment;
using tezmor::lzw::LzwCodec;

namespace {

// The rows of a result as the caller's buffer holds them, padding included.
struct Rows {
  // Holds stride bytes for every row, the last one included, so the size is a whole number of
  // strides.
  std::vector<std::uint8_t> bytes;
  // Distance in bytes from one row to the next: width times channels, plus the padding.
  std::size_t stride;
};

// Resamples into a buffer filled with 0x5A, so that pixels_of can tell afterwards whether the call
// wrote into the padding. A refused call is reported here, but the rows are still returned, with
// whatever the buffer then holds.
Rows resampled(const CallerPicture& source, std::uint32_t width, std::uint32_t height, std::size_t padding,
               unsigned threads) {
  // The width is widened first so that the products are not computed in 32 bits. For the 37 x 23
  // colour picture at 0.6 the output is 22 x 13, the stride 22 * 3 + 5 = 71 and the buffer 71 * 13
  // = 923 bytes.
  Rows rows{std::vector<std::uint8_t>((std::size_t{width} * source.channels + padding) * height, 0x5A),
            std::size_t{width} * source.channels + padding};
  EXPECT_EQ(tezmor_resample(source.bytes.data(), source.width, source.height, source.stride, source.channels,
                            rows.bytes.data(), width, height, rows.stride, threads),
            TEZMOR_OK);
  return rows;
}

// The pixels of the rows without their padding, which must be untouched.
std::vector<std::uint8_t> pixels_of(const Rows& rows, std::size_t row_bytes) {
  std::vector<std::uint8_t> pixels;
  // Steps from row start to row start. The stride must not be zero and must be at least row_bytes,
  // and the last row must have its padding too, or the reads would pass the end.
  for (std::size_t at = 0; at < rows.bytes.size(); at += rows.stride) {
    pixels.insert(pixels.end(), rows.bytes.begin() + at, rows.bytes.begin() + at + row_bytes);
    for (std::size_t pad = at + row_bytes; pad < at + rows.stride; ++pad) EXPECT_EQ(rows.bytes[pad], 0x5A);
  }
  return pixels;
}

// Wraps the picture as Rows, so any padding it has is held to the same 0x5A check.
std::vector<std::uint8_t> pixels_of(const CallerPicture& picture) {
  return pixels_of(Rows{picture.bytes, picture.stride}, std::size_t{picture.width} * picture.channels);
}

// The tool's run on a saved BMP is the reference. The library then gets the same pixels from
// memory and must match it three ways: the resampled rows, the file made in one call, and the file
// written from rows resampled beforehand.
TEST(Library, GivesTheToolsPixelsAndFile) {
  const struct {
    const char* what;
    unsigned depth, width, height;
    const char* ratio;
    // Extra bytes at the end of each row, used for the source and for the output alike.
    std::size_t padding;
  } cases[] = {
      {"grey 1 x 1, enlarged", 8, 1, 1, "3", 0},
      {"colour 1 x 1", 24, 1, 1, "1", 2},
      {"grey 1 x N", 8, 1, 40, "1.5", 0},
      {"colour N x 1", 24, 40, 1, "2.5", 1},
      {"colour, reduced, padded", 24, 37, 23, "0.6", 5},
      {"grey, enlarged by 2, padded", 8, 64, 48, "2", 3},
      {"colour, many blocks of rows", 24, 300, 200, "1.37", 1},
      {"grey, halved", 8, 500, 20, "0.5", 0},
      {"colour, scanlines wider than a chunk", 24, 800000, 2, "2", 3},
  };
  ScratchDirectory directory;
  for (const auto& c : cases) {
    Bitmap input = patterned_bitmap(c.width, c.height, c.depth, c.width + c.height);
    // The same two numbers are passed to the library's file calls below. They must stay equal,
    // because the files are compared byte for byte.
    FreeImage_SetDotsPerMeterX(input.get(), 3937);
    FreeImage_SetDotsPerMeterY(input.get(), 2835);
    ASSERT_TRUE(FreeImage_Save(FIF_BMP, input.get(), directory.file("in.bmp").c_str(), 0));
    ASSERT_EQ(run_tool(directory, {"in.bmp", c.ratio}).status, 0) << c.what;
    // Kept as raw bytes for the file comparisons, while the decoded copy below serves the pixel
    // comparisons. The next case's run writes the same name again.
    const std::string tool_file = directory.read("filtered.tif");
    Bitmap output = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), 0));
    ASSERT_TRUE(output);
    const std::vector<std::uint8_t> expected = pixels_of(caller_picture(output.get()));

    const CallerPicture source = caller_picture(input.get(), c.padding);
    std::uint32_t width = 0, height = 0;
    // The ratio goes through parse_ratio from the text the tool was given. The sizes are asserted
    // before any pixels are compared, since the buffers below are laid out from them.
    ASSERT_EQ(tezmor_output_size(source.width, source.height, parse_ratio(c.ratio), &width, &height), TEZMOR_OK);
    ASSERT_EQ(width, FreeImage_GetWidth(output.get())) << c.what;
    ASSERT_EQ(height, FreeImage_GetHeight(output.get())) << c.what;
    // The number of threads must not show in the pixels.
    for (const unsigned threads : {1u, 2u, 0u})
      EXPECT_TRUE(pixels_of(resampled(source, width, height, c.padding, threads),
                            std::size_t{width} * source.channels) == expected)
          << c.what << ", threads " << threads;

    const std::string path = directory.file("api.tif");
    // The 0 after the output size is the min-is-white flag; then come the X and Y resolution and
    // the thread count.
    ASSERT_EQ(tezmor_resample_to_tiff(path.c_str(), source.bytes.data(), source.width, source.height, source.stride,
                                      source.channels, width, height, 0, 3937, 2835, 0),
              TEZMOR_OK);
    EXPECT_TRUE(directory.read("api.tif") == tool_file) << c.what;
    // The second route to the file starts from padded rows, so the writer has to skip the padding
    // to produce the same bytes. It writes over the file the first route left.
    const Rows rows = resampled(source, width, height, c.padding, 0);
    ASSERT_EQ(tezmor_write_tiff(path.c_str(), rows.bytes.data(), width, height, rows.stride, source.channels, 0, 3937,
                                2835, 2),
              TEZMOR_OK);
    EXPECT_TRUE(directory.read("api.tif") == tool_file) << c.what;
  }
}

TEST(Library, RefusesEveryBadArgumentWithItsOwnCode) {
  std::uint8_t pixels[64] = {};
  std::uint8_t out[64] = {};
  std::uint32_t w = 0, h = 0;
  const char* path = "/nonexistent-folder/out.tif";
  const tezmor_options unsized{};
  const tezmor_options short_of_a_field{sizeof(tezmor_options) - sizeof(void*), 0, nullptr, nullptr, nullptr};
  const struct {
    const char* what;
    int status, expected;
  } cases[] = {
      {"ratio 0", tezmor_output_size(4, 4, 0.0, &w, &h), TEZMOR_ERROR_RATIO_NOT_POSITIVE},
      {"ratio NaN", tezmor_output_size(4, 4, __builtin_nan(""), &w, &h), TEZMOR_ERROR_RATIO_NOT_POSITIVE},
      {"ratio negative", tezmor_output_size(4, 4, -1.0, &w, &h), TEZMOR_ERROR_RATIO_NOT_POSITIVE},
      {"empty output", tezmor_output_size(4, 4, 0.2, &w, &h), TEZMOR_ERROR_EMPTY_OUTPUT},
      {"oversized output", tezmor_output_size(4, 4, 1e9, &w, &h), TEZMOR_ERROR_OVERSIZED_OUTPUT},
      {"infinite ratio", tezmor_output_size(4, 4, __builtin_inf(), &w, &h), TEZMOR_ERROR_OVERSIZED_OUTPUT},
      {"null size", tezmor_output_size(4, 4, 1.0, nullptr, &h), TEZMOR_ERROR_NULL_POINTER},
      {"zero input width", tezmor_output_size(0, 4, 1.0, &w, &h), TEZMOR_ERROR_INVALID_SIZE},
      {"null source", tezmor_resample(nullptr, 4, 4, 4, 1, out, 4, 4, 4, 1), TEZMOR_ERROR_NULL_POINTER},
      {"null output", tezmor_resample(pixels, 4, 4, 4, 1, nullptr, 4, 4, 4, 1), TEZMOR_ERROR_NULL_POINTER},
      {"zero height", tezmor_resample(pixels, 4, 0, 4, 1, out, 4, 4, 4, 1), TEZMOR_ERROR_INVALID_SIZE},
      {"zero output width", tezmor_resample(pixels, 4, 4, 4, 1, out, 0, 4, 4, 1), TEZMOR_ERROR_INVALID_SIZE},
      {"width over the largest side",
       tezmor_resample(pixels, TEZMOR_LARGEST_SIDE + 1u, 1, SIZE_MAX, 1, out, 4, 4, 4, 1), TEZMOR_ERROR_INVALID_SIZE},
      {"two channels", tezmor_resample(pixels, 4, 4, 8, 2, out, 4, 4, 8, 1), TEZMOR_ERROR_INVALID_CHANNELS},
      {"four channels", tezmor_resample(pixels, 2, 2, 8, 4, out, 2, 2, 8, 1), TEZMOR_ERROR_INVALID_CHANNELS},
      {"source stride short", tezmor_resample(pixels, 4, 4, 11, 3, out, 4, 4, 12, 1), TEZMOR_ERROR_INVALID_STRIDE},
      {"output stride short", tezmor_resample(pixels, 4, 4, 4, 1, out, 4, 4, 3, 1), TEZMOR_ERROR_INVALID_STRIDE},
      {"stride past any address", tezmor_resample(pixels, 4, 4, SIZE_MAX / 2, 1, out, 4, 4, 4, 1),
       TEZMOR_ERROR_INVALID_STRIDE},
      {"null path", tezmor_write_tiff(nullptr, pixels, 4, 4, 4, 1, 0, 0, 0, 1), TEZMOR_ERROR_NULL_POINTER},
      {"null pixels", tezmor_write_tiff(path, nullptr, 4, 4, 4, 1, 0, 0, 0, 1), TEZMOR_ERROR_NULL_POINTER},
      {"min-is-white colour", tezmor_write_tiff(path, pixels, 2, 2, 6, 3, 1, 0, 0, 1), TEZMOR_ERROR_INVALID_PICTURE},
      {"negative resolution", tezmor_write_tiff(path, pixels, 4, 4, 4, 1, 0, -1, 0, 1), TEZMOR_ERROR_INVALID_PICTURE},
      {"write stride short", tezmor_write_tiff(path, pixels, 4, 4, 3, 1, 0, 0, 0, 1), TEZMOR_ERROR_INVALID_STRIDE},
      {"folder missing", tezmor_write_tiff(path, pixels, 4, 4, 4, 1, 0, 0, 0, 1), TEZMOR_ERROR_WRITE_FAILED},
      {"to file, zero output", tezmor_resample_to_tiff(path, pixels, 4, 4, 4, 1, 0, 4, 0, 0, 0, 1),
       TEZMOR_ERROR_INVALID_SIZE},
      {"to file, three channels", tezmor_resample_to_tiff(path, pixels, 4, 4, 4, 3, 4, 4, 0, 0, 0, 1),
       TEZMOR_ERROR_INVALID_STRIDE},
      {"to file, min-is-white colour", tezmor_resample_to_tiff(path, pixels, 2, 2, 6, 3, 2, 2, 1, 0, 0, 1),
       TEZMOR_ERROR_INVALID_PICTURE},
      {"to file, folder missing", tezmor_resample_to_tiff(path, pixels, 4, 4, 4, 1, 4, 4, 0, 0, 0, 1),
       TEZMOR_ERROR_WRITE_FAILED},
      {"to file, null source", tezmor_resample_to_tiff(path, nullptr, 4, 4, 4, 1, 4, 4, 0, 0, 0, 1),
       TEZMOR_ERROR_NULL_POINTER},
      {"options of size 0", tezmor_resample_ex(pixels, 4, 4, 4, 1, out, 4, 4, 4, &unsized),
       TEZMOR_ERROR_INVALID_OPTIONS},
      {"options short of a field", tezmor_resample_ex(pixels, 4, 4, 4, 1, out, 4, 4, 4, &short_of_a_field),
       TEZMOR_ERROR_INVALID_OPTIONS},
      {"write, options of size 0", tezmor_write_tiff_ex(path, pixels, 4, 4, 4, 1, 0, 0, 0, &unsized),
       TEZMOR_ERROR_INVALID_OPTIONS},
      {"to file, options of size 0", tezmor_resample_to_tiff_ex(path, pixels, 4, 4, 4, 1, 4, 4, 0, 0, 0, &unsized),
       TEZMOR_ERROR_INVALID_OPTIONS},
      {"options, null source", tezmor_resample_ex(nullptr, 4, 4, 4, 1, out, 4, 4, 4, nullptr),
       TEZMOR_ERROR_NULL_POINTER},
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::uint8_t b) { return b == 0; }))
      << "a refused call wrote pixels";

  const int codes[] = {TEZMOR_OK,
                       TEZMOR_ERROR_RATIO_NOT_POSITIVE,
                       TEZMOR_ERROR_EMPTY_OUTPUT,
                       TEZMOR_ERROR_OVERSIZED_OUTPUT,
                       TEZMOR_ERROR_NULL_POINTER,
                       TEZMOR_ERROR_INVALID_SIZE,
                       TEZMOR_ERROR_INVALID_CHANNELS,
                       TEZMOR_ERROR_INVALID_STRIDE,
                       TEZMOR_ERROR_INVALID_PICTURE,
                       TEZMOR_ERROR_OUT_OF_MEMORY,
                       TEZMOR_ERROR_WRITE_FAILED,
                       TEZMOR_ERROR_NOT_A_FILE,
                       TEZMOR_ERROR_CANCELLED,
                       TEZMOR_ERROR_INVALID_OPTIONS};
  std::set<std::string> messages;
  for (const int code : codes) messages.insert(tezmor_error_message(code));
  EXPECT_EQ(messages.size(), std::size(codes)) << "codes share a message";
  EXPECT_STREQ(tezmor_error_message(-1), tezmor_error_message(999));
  EXPECT_EQ(messages.count(tezmor_error_message(-1)), 0u);
  EXPECT_STREQ(tezmor_version(), "1.1.0");
}

// Memory that runs out is a code, and no file is left. The writer streams
// even a 2147483647-pixel scanline through a few chunks, so what runs out
// is the process's address space itself: a megabyte beyond what it has
// mapped, less than one worker's encoder takes.
TEST(Library, MemoryThatRunsOutIsACode) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  ScratchDirectory directory;
  const std::string path = directory.file("wide.tif");
  // The limit is set in a child because it holds for a whole process, and the test program must go
  // on without it.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Measured in the child just before the limit is set, so that the margin is 1048576 bytes
    // whatever the test program has mapped so far.
    const rlim_t bytes = mapped_bytes() + (rlim_t{1} << 20);
    const rlimit limit{bytes, bytes};
    setrlimit(RLIMIT_AS, &limit);
    const std::uint8_t pixel = 7;
    // The library's code travels as the exit status, which keeps only the low 8 bits. _exit runs
    // no destructors or exit handlers, so the child does not clean up objects that the parent
    // still uses.
    _exit(tezmor_resample_to_tiff(path.c_str(), &pixel, 1, 1, 1, 1, TEZMOR_LARGEST_SIDE, 1, 0, 0, 0, 0));
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // A child that crashed for want of memory ends by a signal and fails here, before its status is
  // read as a code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), TEZMOR_ERROR_OUT_OF_MEMORY);
  // The folder must be empty: neither the output nor any temporary file may remain.
  EXPECT_EQ(directory.names(), std::set<std::string>{});
}

// A write past the file size limit fails the call, on one thread as on
// several, even where SIGXFSZ is left at its default action, which ends the
// process; the signal is not left pending, nor the thread's mask changed.
TEST(Library, AFileSizeLimitFailsTheCallAndTheProcessLives) {
  ScratchDirectory directory;
  const std::string path = directory.file("limited.tif");
  Bitmap bitmap = patterned_bitmap(900, 700, 24, 5);
  const CallerPicture source = caller_picture(bitmap.get());
  const struct {
    const char* what;
    bool resample;
    unsigned threads;
  } cases[] = {
      {"write, one thread", false, 1},
      {"write, every processor", false, 0},
      {"resample to a file, one thread", true, 1},
      {"resample to a file, every processor", true, 0},
  };
  for (const auto& c : cases) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      signal(SIGXFSZ, SIG_DFL);
      const rlimit file_size = {100000, 100000};
      setrlimit(RLIMIT_FSIZE, &file_size);
      sigset_t mask_before, mask_after, pending;
      pthread_sigmask(SIG_SETMASK, nullptr, &mask_before);
      const int status = c.resample
                             ? tezmor_resample_to_tiff(path.c_str(), source.bytes.data(), source.width, source.height,
                                                       source.stride, 3, 1800, 1400, 0, 0, 0, c.threads)
                             : tezmor_write_tiff(path.c_str(), source.bytes.data(), source.width, source.height,
                                                 source.stride, 3, 0, 0, 0, c.threads);
      pthread_sigmask(SIG_SETMASK, nullptr, &mask_after);
      sigpending(&pending);
      const bool as_before = sigismember(&mask_after, SIGXFSZ) == sigismember(&mask_before, SIGXFSZ) &&
                             sigismember(&pending, SIGXFSZ) == 0;
      _exit(as_before ? status : 100);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << c.what << ": ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), TEZMOR_ERROR_WRITE_FAILED) << c.what << " (100: SIGXFSZ left pending or blocked)";
    EXPECT_EQ(directory.names(), std::set<std::string>{}) << c.what;
  }
}

// A program that forks after calling the library: the helper threads the
// parent's calls kept do not live in the child, whose calls must get the
// parent's pixels all the same, on threads of their own.
TEST(Library, AForkedChildResamplesAsItsParent) {
  Bitmap bitmap = patterned_bitmap(700, 500, 24, 3);
  const CallerPicture source = caller_picture(bitmap.get());
  // This call has to come before the fork, so that the parent already has its helper threads when
  // the child is made.
  const std::vector<std::uint8_t> parents = resampled(source, 1400, 1000, 0, 0).bytes;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    alarm(60);  // a call waiting for the parent's helpers ends the child
    bool same = true;
    // The comparison stands before the old value of same, so the second call runs even if the
    // first one differed. Expectations that fail in the child do not reach the parent, but a
    // refused call leaves the 0x5A fill and so counts as different pixels.
    for (int call = 0; call < 2; ++call) same = resampled(source, 1400, 1000, 0, 0).bytes == parents && same;
    _exit(same ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // If the alarm went off, the child was ended by SIGALRM and did not exit, and the message names
  // that signal.
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child's pixels are not its parent's";
}

// The threads a call keeps for the next end with tezmor_release_threads,
// and the next call, on threads started afresh, gives the same pixels.
TEST(Library, ReleasedThreadsEnd) {
  if (std::thread::hardware_concurrency() < 2) GTEST_SKIP() << "one processor: no thread to keep";
  Bitmap bitmap = patterned_bitmap(700, 500, 24, 3);
  const CallerPicture source = caller_picture(bitmap.get());
  tezmor_release_threads();
  const std::size_t alone = threads_in_process(1);
  const std::vector<std::uint8_t> first = resampled(source, 1400, 1000, 0, 0).bytes;
  EXPECT_GT(threads_in_process(alone + 1), alone) << "no thread was kept";
  tezmor_release_threads();
  EXPECT_EQ(threads_in_process(alone), alone);
  EXPECT_TRUE(resampled(source, 1400, 1000, 0, 0).bytes == first);
  tezmor_release_threads();
}

// Sixteen threads, each resampling a picture of its own and writing it,
// get exactly what the same calls gave one at a time.
TEST(Library, SixteenThreadsAtOnceEachGetTheirOwnResult) {
  constexpr unsigned callers = 16;
  ScratchDirectory directory;
  std::vector<CallerPicture> sources;
  std::vector<std::vector<std::uint8_t>> alone;
  std::vector<std::string> files;
  // The references are made one call at a time on one thread. Every caller has its own size, and
  // grey and colour take turns: caller 0 turns 120 x 90 grey into 150 x 70, caller 1 turns 121 x
  // 90 colour into 151 x 70. Results mixed up between callers would therefore show.
  for (unsigned t = 0; t < callers; ++t) {
    Bitmap bitmap = patterned_bitmap(120 + t, 90, t % 2 ? 24 : 8, t);
    sources.push_back(caller_picture(bitmap.get()));
    alone.push_back(resampled(sources[t], 150 + t, 70, 0, 1).bytes);
    const std::string path = directory.file("alone" + std::to_string(t) + ".tif");
    ASSERT_EQ(tezmor_write_tiff(path.c_str(), alone[t].data(), 150 + t, 70, std::size_t{150 + t} * sources[t].channels,
                                sources[t].channels, 0, 2835, 2835, 1),
              TEZMOR_OK);
    files.push_back(directory.read("alone" + std::to_string(t) + ".tif"));
  }
  // Both vectors get their full size before any thread starts. Each thread then writes only its
  // own element and nothing is reallocated, so no lock is needed.
  std::vector<std::vector<std::uint8_t>> together(callers);
  std::vector<int> statuses(callers, -1);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop goes on changing it. Everything else is
  // captured by reference and must outlive the threads.
  for (unsigned t = 0; t < callers; ++t)
    threads.emplace_back([&, t] {
      const CallerPicture& source = sources[t];
      for (int round = 0; round < 4; ++round) {
        // Cleared in each round, so that pixels left from the round before cannot pass for this
        // round's result.
        together[t].assign(std::size_t{150 + t} * source.channels * 70, 0);
        const std::string path = directory.file("together" + std::to_string(t) + ".tif");
        // The || skips the writing when the resampling fails and reduces the outcome to 0 or 1. So
        // 0 still equals TEZMOR_OK, but a 1 is not the library's own code.
        statuses[t] = tezmor_resample(source.bytes.data(), source.width, source.height, source.stride, source.channels,
                                      together[t].data(), 150 + t, 70, std::size_t{150 + t} * source.channels, 3) ||
                      tezmor_write_tiff(path.c_str(), together[t].data(), 150 + t, 70,
                                        std::size_t{150 + t} * source.channels, source.channels, 0, 2835, 2835, 3);
      }
    });
  // All threads are joined before the first look at their results; destroying a thread that is
  // still joinable would end the program.
  for (std::thread& thread : threads) thread.join();
  for (unsigned t = 0; t < callers; ++t) {
    EXPECT_EQ(statuses[t], TEZMOR_OK) << "caller " << t;
    EXPECT_TRUE(together[t] == alone[t]) << "caller " << t;
    EXPECT_TRUE(directory.read("together" + std::to_string(t) + ".tif") == files[t]) << "caller " << t;
  }
  // The folder must hold exactly these 32 names, two for each caller.
  std::set<std::string> expected_names;
  for (unsigned t = 0; t < callers; ++t) {
    expected_names.insert("alone" + std::to_string(t) + ".tif");
    expected_names.insert("together" + std::to_string(t) + ".tif");
  }
  EXPECT_EQ(directory.names(), expected_names) << "a temporary file was left behind";
}

// --- Under options: progress and cancel ------------------------------------

// The three calls that take options: into memory, given rows into a file,
// and resampled into a file.
enum class OptionsCall { resample, write, resample_to_file };

struct OptionsCase {
  const char* what;
  OptionsCall call;
};

constexpr OptionsCase options_cases[] = {
    {"tezmor_resample_ex", OptionsCall::resample},
    {"tezmor_write_tiff_ex", OptionsCall::write},
    {"tezmor_resample_to_tiff_ex", OptionsCall::resample_to_file},
};

// A picture and its enlargement, by default one that takes a few blocks of
// rows in memory and dozens of chunks of strips in a file.
struct OptionsFixture {
  explicit OptionsFixture(std::uint32_t out_width = 3000, std::uint32_t out_height = 2000)
      : width(out_width), height(out_height), output(std::size_t{out_width} * 3 * out_height, 0x5A) {}

  Bitmap bitmap = patterned_bitmap(600, 400, 24, 9);
  CallerPicture source = caller_picture(bitmap.get());
  std::uint32_t width, height;
  std::vector<std::uint8_t> output;

  int call(OptionsCall call, const std::string& path, const tezmor_options* options) {
    const std::size_t stride = std::size_t{width} * 3;
    switch (call) {
      case OptionsCall::resample:
        return tezmor_resample_ex(source.bytes.data(), source.width, source.height, source.stride, 3, output.data(),
                                  width, height, stride, options);
      case OptionsCall::write:
        return tezmor_write_tiff_ex(path.c_str(), output.data(), width, height, stride, 3, 0, 2835, 2835, options);
      case OptionsCall::resample_to_file:
        return tezmor_resample_to_tiff_ex(path.c_str(), source.bytes.data(), source.width, source.height, source.stride,
                                          3, width, height, 0, 2835, 2835, options);
    }
    return -1;
  }
};

// Every report of a call: its share and whether it came on the calling
// thread.
struct Reports {
  std::thread::id caller = std::this_thread::get_id();
  std::vector<double> shares;
  bool elsewhere = false;
};

void record_progress(void* context, double done) {
  auto& reports = *static_cast<Reports*>(context);
  reports.elsewhere = reports.elsewhere || std::this_thread::get_id() != reports.caller;
  reports.shares.push_back(done);
}

TEST(LibraryOptions, ProgressIsToldOnTheCallingThreadAndEndsAtOneOnce) {
  ScratchDirectory directory;
  OptionsFixture fixture;
  for (const auto& c : options_cases) {
    Reports reports;
    // In memory the calling thread tells the blocks it resampled itself,
    // which beside two other workers may be a single one; on one thread it
    // resamples, and tells, every block.
    const unsigned threads = c.call == OptionsCall::resample ? 1 : 3;
    const tezmor_options options{sizeof options, threads, nullptr, record_progress, &reports};
    ASSERT_EQ(fixture.call(c.call, directory.file("out.tif"), &options), TEZMOR_OK) << c.what;
    EXPECT_FALSE(reports.elsewhere) << c.what;
    ASSERT_GE(reports.shares.size(), 3u) << c.what << " told too little";
    EXPECT_EQ(reports.shares.back(), 1.0) << c.what;
    for (std::size_t r = 0; r + 1 < reports.shares.size(); ++r) {
      EXPECT_GE(reports.shares[r], r == 0 ? 0.0 : reports.shares[r - 1]) << c.what << ", report " << r;
      EXPECT_LT(reports.shares[r], 1.0) << c.what << ", report " << r;
    }
  }
  // On several threads too, in memory, every report comes on the calling
  // thread, and the last says 1.
  Reports spread;
  const tezmor_options on_three{sizeof on_three, 3, nullptr, record_progress, &spread};
  ASSERT_EQ(fixture.call(OptionsCall::resample, directory.file("out.tif"), &on_three), TEZMOR_OK);
  EXPECT_FALSE(spread.elsewhere);
  ASSERT_FALSE(spread.shares.empty());
  EXPECT_EQ(spread.shares.back(), 1.0);
  // Under options, the pixels and files of the calls without them.
  std::vector<std::uint8_t> plain(fixture.output.size());
  ASSERT_EQ(tezmor_resample(fixture.source.bytes.data(), 600, 400, fixture.source.stride, 3, plain.data(), 3000, 2000,
                            9000, 0),
            TEZMOR_OK);
  EXPECT_TRUE(plain == fixture.output);
  const std::string resampled_to_file = directory.read("out.tif");
  ASSERT_EQ(fixture.call(OptionsCall::write, directory.file("out.tif"), nullptr), TEZMOR_OK);
  EXPECT_TRUE(directory.read("out.tif") == resampled_to_file);
}

// Another thread sets the flag once the call has told a given share, the
// call waiting for it there, so that work is certainly left to stop.
struct Canceller {
  explicit Canceller(std::size_t report) : at_report(report) {}

  std::size_t at_report;  // counted from 1
  int flag = 0;
  Reports reports;
  std::mutex mutex;
  std::condition_variable changed;
  bool asked = false, set = false;
};

void cancel_from_another_thread(void* context, double done) {
  auto& canceller = *static_cast<Canceller*>(context);
  record_progress(&canceller.reports, done);
  if (canceller.reports.shares.size() != canceller.at_report) return;
  std::unique_lock<std::mutex> lock(canceller.mutex);
  canceller.asked = true;
  canceller.changed.notify_all();
  canceller.changed.wait(lock, [&] { return canceller.set; });
}

TEST(LibraryOptions, ACancelFromAnotherThreadStopsTheCallAndLeavesNoFile) {
  ScratchDirectory directory;
  directory.write("out.tif", "an earlier file");
  OptionsFixture fixture;
  // A scanline too wide to be held whole is written in pieces, and the flag
  // is read between them: on one thread, the second report comes from
  // within the picture's one strip; on four, the workers without a strip
  // produce its pieces, the calling thread among them or its encoder.
  // libtiff's codec takes the scanline whole.
  OptionsFixture wide(3000000, 1);
  const bool in_pieces = lzw_codec_from_environment() == LzwCodec::tezmor;
  const struct {
    OptionsCase call;
    OptionsFixture& fixture;
    unsigned threads;
    std::size_t at_report;
    bool runs;
  } cases[] = {
      {options_cases[0], fixture, 1, 1, true},  // on one thread: see the progress test
      {options_cases[1], fixture, 3, 1, true},
      {options_cases[2], fixture, 3, 1, true},
      {{"tezmor_write_tiff_ex, in pieces", OptionsCall::write}, wide, 1, 2, in_pieces},
      {{"tezmor_resample_to_tiff_ex, in pieces", OptionsCall::resample_to_file}, wide, 1, 2, in_pieces},
      {{"tezmor_write_tiff_ex, in pieces on four threads", OptionsCall::write}, wide, 4, 2, in_pieces},
      {{"tezmor_resample_to_tiff_ex, in pieces on four threads", OptionsCall::resample_to_file}, wide, 4, 2, in_pieces},
  };
  for (const auto& [c, picture, threads, at_report, runs] : cases) {
    if (!runs) continue;
    Canceller canceller(at_report);
    std::thread other([&] {
      std::unique_lock<std::mutex> lock(canceller.mutex);
      canceller.changed.wait(lock, [&] { return canceller.asked; });
      __atomic_store_n(&canceller.flag, 1, __ATOMIC_RELAXED);
      canceller.set = true;
      canceller.changed.notify_all();
    });
    const tezmor_options options{sizeof options, threads, &canceller.flag, cancel_from_another_thread, &canceller};
    EXPECT_EQ(picture.call(c.call, directory.file("out.tif"), &options), TEZMOR_ERROR_CANCELLED) << c.what;
    {
      // A call that never came to the report lets the other thread go.
      const std::lock_guard<std::mutex> lock(canceller.mutex);
      canceller.asked = true;
      canceller.changed.notify_all();
    }
    other.join();
    EXPECT_FALSE(canceller.reports.elsewhere) << c.what;
    ASSERT_FALSE(canceller.reports.shares.empty()) << c.what;
    EXPECT_LT(canceller.reports.shares.back(), 1.0) << c.what;
    EXPECT_EQ(directory.names(), std::set<std::string>{"out.tif"}) << c.what << " left a temporary file";
    EXPECT_EQ(directory.read("out.tif"), "an earlier file") << c.what;
  }
}

TEST(LibraryOptions, AFlagSetBeforehandStopsTheCallBeforeAnyPixel) {
  ScratchDirectory directory;
  OptionsFixture fixture;
  const int cancel = 1;
  for (const auto& c : options_cases) {
    const tezmor_options options{sizeof options, 0, &cancel, nullptr, nullptr};
    EXPECT_EQ(fixture.call(c.call, directory.file("out.tif"), &options), TEZMOR_ERROR_CANCELLED) << c.what;
  }
  EXPECT_TRUE(std::all_of(fixture.output.begin(), fixture.output.end(), [](std::uint8_t b) { return b == 0x5A; }));
  EXPECT_EQ(directory.names(), std::set<std::string>{});
}

// A program built against a later header passes a larger struct: the
// fields this library does not know are ignored.
TEST(LibraryOptions, ALargerStructOfALaterVersionIsRead) {
  struct Later {
    tezmor_options known;
    std::uint64_t unknown[4];
  } later{{sizeof later, 2, nullptr, nullptr, nullptr}, {~0ull, ~0ull, ~0ull, ~0ull}};
  OptionsFixture fixture;
  ScratchDirectory directory;
  EXPECT_EQ(fixture.call(OptionsCall::resample_to_file, directory.file("out.tif"), &later.known), TEZMOR_OK);
}

// --- Forks ---------------------------------------------------------------------

// A file's bytes through the system's calls alone, which a forked child may
// make whatever its parent's other threads held (a stream would take the
// C++ library's locale lock).
std::string read_whole(const std::string& path) {
  std::string bytes;
  const int input = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (input < 0) return bytes;
  char block[65536];
  for (ssize_t count; (count = read(input, block, sizeof block)) > 0;)
    bytes.append(block, static_cast<std::size_t>(count));
  close(input);
  return bytes;
}

int write_picture(const std::string& path, const CallerPicture& picture, unsigned threads = 2) {
  return tezmor_write_tiff(path.c_str(), picture.bytes.data(), picture.width, picture.height, picture.stride,
                           picture.channels, 0, 2835, 2835, threads);
}

int resample_picture_to(const std::string& path, const CallerPicture& picture) {
  return tezmor_resample_to_tiff(path.c_str(), picture.bytes.data(), picture.width, picture.height, picture.stride,
                                 picture.channels, picture.width * 2, picture.height * 2, 0, 2835, 2835, 2);
}

// Holds the thread a signal finds, wherever it is in its call, for the
// moment of a fork, with async-signal-safe calls alone: it is marked held
// and waits until the forking thread lets it go, or 20 ms have passed (a
// lock of the system's that the held thread has and the fork takes, the
// memory allocator's, then comes free, and the fork goes on).
std::atomic<int> thread_held{0}, let_go{0};
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void hold_for_a_fork(int) {
  thread_held.store(1);
  timespec start{}, now{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  for (;;) {
    if (let_go.load()) break;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if ((now.tv_sec - start.tv_sec) * 1000000000L + (now.tv_nsec - start.tv_nsec) > 20000000L) break;
    const timespec pause{0, 20000};
    nanosleep(&pause, nullptr);
  }
  thread_held.store(0);
}

// Waits up to a second for `flag` to become `value`.
void wait_for(const std::atomic<int>& flag, int value) {
  for (int spins = 0; spins < 100000 && flag.load() != value; ++spins) usleep(10);
}

// Six hundred children forked while four threads resample and write, each
// fork made while one of the four is held at some point of its call: any
// lock that thread held then stays held in the child, so a child that
// waits on one hangs, which the alarm turns into its end by SIGALRM. Each
// child resamples and writes on several threads, then ends by SIGTERM,
// whose handler it inherited with a copy of the parent's list of temporary
// files: the parent's files in progress are not the child's to remove, and
// every one of them is written. The parent's threads write small pictures,
// to memory where the system has a file system there, so that they spend
// much of their time in the save's own steps.
TEST(LibraryForks, ChildrenForkedBesideBusyThreadsResampleAndWrite) {
  // Their allocator keeps its own locks across a fork: a child forked while
  // another thread frees memory waits for ever in its next free.
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers' allocator is not safe across fork beside other threads";
  constexpr int forks = 600;
  constexpr unsigned busy_threads = 4;
  ScratchDirectory directory(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp");
  Bitmap resampled_bitmap = patterned_bitmap(160, 100, 24, 9);
  const CallerPicture parents = caller_picture(resampled_bitmap.get());
  Bitmap written_bitmap = patterned_bitmap(16, 12, 24, 8);
  const CallerPicture small = caller_picture(written_bitmap.get());
  Bitmap child_bitmap = patterned_bitmap(48, 32, 8, 4);
  const CallerPicture childs = caller_picture(child_bitmap.get());
  ASSERT_EQ(write_picture(directory.file("parents.tif"), small), TEZMOR_OK);
  ASSERT_EQ(write_picture(directory.file("childs.tif"), childs), TEZMOR_OK);
  const std::string parents_file = directory.read("parents.tif"), childs_file = directory.read("childs.tif");
  const std::vector<std::uint8_t> parents_pixels = resampled(parents, 240, 150, 0, 3).bytes;
  const std::vector<std::uint8_t> childs_pixels = resampled(childs, 100, 70, 0, 3).bytes;

  struct sigaction hold {
  }, before{};
  hold.sa_handler = hold_for_a_fork;
  sigemptyset(&hold.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &hold, &before), 0);
  std::atomic<bool> stop{false};
  std::atomic<int> parent_failures{0}, parent_calls{0};
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < busy_threads; ++t)
    threads.emplace_back([&, t] {
      const std::string path = directory.file("parent" + std::to_string(t) + ".tif");
      std::vector<std::uint8_t> pixels(parents_pixels.size());
      while (!stop.load()) {
        const bool resampled_right =
            tezmor_resample(parents.bytes.data(), parents.width, parents.height, parents.stride, parents.channels,
                            pixels.data(), 240, 150, 240 * 3, 3) == TEZMOR_OK &&
            pixels == parents_pixels;
        const bool written = write_picture(path, small, 2) == TEZMOR_OK && read_whole(path) == parents_file;
        if (!resampled_right || !written) ++parent_failures;
        ++parent_calls;
      }
    });

  int hung = 0, failed = 0;
  for (int f = 0; f < forks && hung < 3; ++f) {
    let_go.store(0);
    pthread_kill(threads[static_cast<unsigned>(f) % busy_threads].native_handle(), SIGUSR2);
    wait_for(thread_held, 1);
    const pid_t child = fork();
    if (child == 0) {
      alarm(10);
      std::vector<std::uint8_t> pixels(childs_pixels.size());
      const std::string path = directory.file("child.tif");
      const bool right = tezmor_resample(childs.bytes.data(), childs.width, childs.height, childs.stride, 1,
                                         pixels.data(), 100, 70, 100, 3) == TEZMOR_OK &&
                         pixels == childs_pixels && write_picture(path, childs, 3) == TEZMOR_OK &&
                         read_whole(path) == childs_file;
      if (right) raise(SIGTERM);
      _exit(1);
    }
    let_go.store(1);
    wait_for(thread_held, 0);
    ASSERT_GE(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM)
      ++hung;
    else if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM)
      ++failed;
  }
  stop.store(true);
  for (std::thread& thread : threads) thread.join();
  sigaction(SIGUSR2, &before, nullptr);
  EXPECT_EQ(hung, 0) << "children hung (the forks stop at 3)";
  EXPECT_EQ(failed, 0) << "children failed of " << forks;
  EXPECT_EQ(parent_failures.load(), 0) << "parent's calls failed of " << parent_calls.load();
  EXPECT_GT(parent_calls.load(), 0);
  std::set<std::string> names{"parents.tif", "childs.tif", "child.tif"};
  for (unsigned t = 0; t < busy_threads; ++t) names.insert("parent" + std::to_string(t) + ".tif");
  EXPECT_EQ(directory.names(), names) << "a temporary file was left behind";
}

// --- Signal handlers ------------------------------------------------------------

bool at_default(int signal_number) {
  struct sigaction action {};
  sigaction(signal_number, nullptr, &action);
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_DFL;
}

// Runs `body` in a child, the setting being process-wide; its exit status.
template <typename Body>
int in_child(Body body) {
  const pid_t child = fork();
  if (child == 0) _exit(body());
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Turned off, the guard installs no handler and puts its own back to the
// default, and a temporary file stays where a signal ends the process.
TEST(LibrarySignals, TheGuardCanBeTurnedOff) {
  ScratchDirectory directory;
  Bitmap small_bitmap = patterned_bitmap(30, 20, 24, 2);
  const CallerPicture small = caller_picture(small_bitmap.get());
  EXPECT_EQ(in_child([&] {
              if (write_picture(directory.file("on.tif"), small) != TEZMOR_OK || at_default(SIGTERM)) return 1;
              tezmor_set_signal_cleanup(0);
              if (!at_default(SIGTERM) || !at_default(SIGINT) || !at_default(SIGRTMIN)) return 2;
              if (write_picture(directory.file("off.tif"), small) != TEZMOR_OK || !at_default(SIGTERM)) return 3;
              tezmor_set_signal_cleanup(1);
              return write_picture(directory.file("on.tif"), small) == TEZMOR_OK && !at_default(SIGTERM) ? 0 : 4;
            }),
            0);

  Bitmap large_bitmap = patterned_bitmap(4000, 3000, 24, 3);
  const CallerPicture large = caller_picture(large_bitmap.get());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    tezmor_set_signal_cleanup(0);
    _exit(write_picture(directory.file("large.tif"), large, 1));
  }
  bool saving = false;
  for (int polls = 0; polls < 200000 && !saving; ++polls) {
    for (const std::string& name : directory.names()) saving = saving || name.rfind(".large.tif.", 0) == 0;
    if (!saving) usleep(100);
  }
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(saving) << "the temporary file never appeared";
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "the save ended before the signal";
  int temporary = 0;
  for (const std::string& name : directory.names()) temporary += name.rfind(".large.tif.", 0) == 0;
  EXPECT_EQ(temporary, 1) << "the temporary file was removed";
  EXPECT_EQ(directory.names().count("large.tif"), 0u);
}

// --- Paths ------------------------------------------------------------------------

std::set<std::string> names_in(const std::string& folder) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

// Paths of any length the system takes, and names up to the most one
// component holds, whose temporary file's name must be cut to fit (a name
// of two-byte characters at a character's start).
TEST(LibraryPaths, TakesAnyPathTheSystemTakes) {
  ScratchDirectory directory;
  Bitmap bitmap = patterned_bitmap(40, 30, 24, 5);
  const CallerPicture picture = caller_picture(bitmap.get());
  ASSERT_EQ(write_picture(directory.file("plain.tif"), picture), TEZMOR_OK);
  const std::string expected = directory.read("plain.tif");
  std::string deep = directory.path();
  while (deep.size() < 3000) {
    deep += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(deep.c_str(), 0755), 0);
  }
  std::string two_byte_name;
  for (int c = 0; c < 125; ++c) two_byte_name += "\xc3\xa9";
  const struct {
    const char* what;
    std::string folder, name;
  } cases[] = {
      {"a 250-byte name", directory.path(), std::string(246, 'n') + ".tif"},
      {"a 255-byte name", directory.path(), std::string(251, 'n') + ".tif"},
      {"a 254-byte name of two-byte characters", directory.path(), two_byte_name + ".tif"},
      {"a path of over 3000 bytes", deep, std::string(200, 'f') + ".tif"},
  };
  for (const auto& c : cases) {
    const std::string path = c.folder + "/" + c.name;
    const std::set<std::string> before = names_in(c.folder);
    errno = 0;
    EXPECT_EQ(write_picture(path, picture), TEZMOR_OK) << c.what << ": " << std::strerror(errno);
    EXPECT_EQ(resample_picture_to(path, picture), TEZMOR_OK) << c.what << ": " << std::strerror(errno);
    EXPECT_EQ(write_picture(path, picture), TEZMOR_OK) << c.what << ": " << std::strerror(errno);
    EXPECT_TRUE(read_whole(path) == expected) << c.what;
    std::set<std::string> after = before;
    after.insert(c.name);
    EXPECT_EQ(names_in(c.folder), after) << c.what << ": a temporary file was left behind";
  }
}

// A folder, a FIFO with a reader waiting, a socket or a device at the path
// is refused with its own code and errno, and left as it was; so is a name
// that ends in a slash, which names a folder.
TEST(LibraryPaths, RefusesWhatIsNotAFileAndLeavesIt) {
  Bitmap bitmap = patterned_bitmap(40, 30, 8, 6);
  const CallerPicture picture = caller_picture(bitmap.get());
  for (const NotAFile::Kind kind : NotAFile::kinds)
    for (const bool streamed : {false, true}) {
      ScratchDirectory directory;
      NotAFile thing(kind, directory.file("out.tif"));
      if (!thing.made()) {
        std::printf("(%s cannot be made by this user: not tried)\n", thing.what());
        continue;
      }
      errno = 0;
      const std::string path = directory.file("out.tif");
      EXPECT_EQ(streamed ? resample_picture_to(path, picture) : write_picture(path, picture), TEZMOR_ERROR_NOT_A_FILE)
          << thing.what();
      EXPECT_EQ(errno, thing.refusal_errno()) << thing.what();
      EXPECT_TRUE(thing.untouched()) << thing.what();
      EXPECT_EQ(directory.names(), std::set<std::string>{"out.tif"}) << thing.what();
    }
  ScratchDirectory directory;
  ASSERT_EQ(mkdir(directory.file("sub").c_str(), 0755), 0);
  errno = 0;
  EXPECT_EQ(write_picture(directory.file("sub/"), picture), TEZMOR_ERROR_NOT_A_FILE);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(names_in(directory.file("sub")), std::set<std::string>{});
  EXPECT_STREQ(tezmor_error_message(TEZMOR_ERROR_NOT_A_FILE),
               "The path names a folder, FIFO, device or socket, not a file.");
}

mode_t mode_of(const std::string& path) {
  struct stat info {};
  lstat(path.c_str(), &info);
  return info.st_mode;
}

// A replaced file keeps its permission bits, those the umask would clear
// too, and as root its owner and group; a new file, or one put in place of a
// symbolic link, gets 0666 less the umask; the link itself is replaced and
// what it points to, a file or a FIFO, is left alone.
TEST(LibraryPaths, AReplacedFileKeepsItsModeAndOwner) {
  Bitmap bitmap = patterned_bitmap(40, 30, 24, 7);
  const CallerPicture picture = caller_picture(bitmap.get());
  const mode_t old_mask = umask(022);
  const bool root = geteuid() == 0;
  for (const mode_t mode : {0600, 0664, 0400, 0777}) {
    ScratchDirectory directory;
    const std::string path = directory.file("out.tif");
    directory.write("out.tif", "earlier");
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    if (root) {
      ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    }
    EXPECT_EQ(write_picture(path, picture), TEZMOR_OK);
    struct stat info {};
    ASSERT_EQ(lstat(path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    EXPECT_EQ(info.st_mode & 07777, mode) << std::oct << mode;
    if (root) {
      EXPECT_EQ(info.st_uid, 65534u);
      EXPECT_EQ(info.st_gid, 65534u);
    }
  }
  ScratchDirectory directory;
  umask(027);
  EXPECT_EQ(write_picture(directory.file("new.tif"), picture), TEZMOR_OK);
  EXPECT_EQ(mode_of(directory.file("new.tif")) & 07777, 0640u);
  umask(022);

  directory.write("target", "must stay");
  ASSERT_EQ(chmod(directory.file("target").c_str(), 0600), 0);
  ASSERT_EQ(symlink("target", directory.file("link.tif").c_str()), 0);
  EXPECT_EQ(write_picture(directory.file("link.tif"), picture), TEZMOR_OK);
  EXPECT_TRUE(S_ISREG(mode_of(directory.file("link.tif"))));
  EXPECT_EQ(mode_of(directory.file("link.tif")) & 07777, 0644u);
  EXPECT_EQ(directory.read("target"), "must stay");
  EXPECT_EQ(mode_of(directory.file("target")) & 07777, 0600u);

  NotAFile fifo(NotAFile::fifo, directory.file("fifo"));
  ASSERT_TRUE(fifo.made());
  ASSERT_EQ(symlink("fifo", directory.file("to-fifo.tif").c_str()), 0);
  EXPECT_EQ(write_picture(directory.file("to-fifo.tif"), picture), TEZMOR_OK);
  EXPECT_TRUE(S_ISREG(mode_of(directory.file("to-fifo.tif"))));
  EXPECT_TRUE(fifo.untouched());
  umask(old_mask);
}

}  // namespace
