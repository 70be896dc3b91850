// The C library: its pixels are those of the tool's filtered.tif, its files
// the tool's files, its arguments checked one by one, calls from many
// threads at once each get their own result, and a forked child its
// parent's.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver.h"
#include "tezmor/tezmor.h"
#include "tool_runner.h"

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
  // These buffers are far smaller than some sizes claimed below, so such calls must be refused
  // before any pixel is touched.
  std::uint8_t pixels[64] = {};
  std::uint8_t out[64] = {};
  std::uint32_t w = 0, h = 0;
  // The folder does not exist, so a call whose arguments are all in order gets as far as the file
  // and gives TEZMOR_ERROR_WRITE_FAILED. The other codes expected with this path show that
  // arguments are checked first.
  const char* path = "/nonexistent-folder/out.tif";
  // The calls run while the table is being filled, and the loop below only compares the codes. A
  // short stride is one byte under the row: 4 pixels of 3 channels need 12 bytes and get 11. With
  // SIZE_MAX / 2 the offset of the last of 4 rows no longer fits in a size_t. The row with too
  // great a width expects the size code.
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
  };
  for (const auto& c : cases) EXPECT_EQ(c.status, c.expected) << c.what;
  EXPECT_TRUE(std::all_of(std::begin(out), std::end(out), [](std::uint8_t b) { return b == 0; }))
      << "a refused call wrote pixels";

  // A set drops equal texts, so its size counts the distinct messages. The codes run without gaps
  // from TEZMOR_OK, which is 0, to TEZMOR_ERROR_WRITE_FAILED; a code added after that needs these
  // bounds moved.
  std::set<std::string> messages;
  for (int code = TEZMOR_OK; code <= TEZMOR_ERROR_WRITE_FAILED; ++code) messages.insert(tezmor_error_message(code));
  EXPECT_EQ(messages.size(), static_cast<std::size_t>(TEZMOR_ERROR_WRITE_FAILED + 1)) << "codes share a message";
  // Numbers outside the range share one text, which must not be the text of any real code.
  EXPECT_STREQ(tezmor_error_message(-1), tezmor_error_message(999));
  EXPECT_EQ(messages.count(tezmor_error_message(-1)), 0u);
  // A change of the library's version has to be made here as well.
  EXPECT_STREQ(tezmor_version(), "1.0.0");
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

}  // namespace
