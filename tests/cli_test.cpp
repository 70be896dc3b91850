// The tool as a user runs it: arguments, messages, exit statuses, the output
// file, and what is left in the directory afterwards.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "driver.h"
#include "imageio.h"
#include "resample.h"
#include "test_support.h"
#include "tool_runner.h"

using tezmor::driver::parse_ratio;
using tezmor::driver::run;
using tezmor::imageio::expand_palette;
using tezmor::imageio::resample_bspline;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;

namespace {

const std::set<std::string> just(std::initializer_list<std::string> names) { return names; }

void save(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, const std::string& path) {
  ASSERT_TRUE(FreeImage_Save(format, bitmap, path.c_str(), 0)) << path;
}

Bitmap load_output(const ScratchDirectory& directory) {
  return owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), 0));
}

class Tool : public ::testing::Test {
 protected:
  ScratchDirectory directory;
};

TEST_F(Tool, WrongArgumentCountGivesUsageAndStatus2) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{}, {"a.png"}, {"a.png", "2", "3"}}) {
    const ToolRun run = run_tool(directory, args);
    EXPECT_EQ(run.out, "Usage : tezmor <input_file> <ratio (double)>\n");
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(directory.names(), just({}));
  }
}

// The output is exactly what the resampler gives for the loaded input, keeps
// the resolution, and nothing else appears: no line, no stray file.
TEST_F(Tool, WritesTheResampledImage) {
  struct Case {
    unsigned depth;
    FREE_IMAGE_FORMAT format;
    const char* name;
    const char* ratio;
    unsigned width, height;
  };
  for (const Case& c :
       {Case{8, FIF_PNG, "grey.png", "1.5", 15, 9}, Case{24, FIF_BMP, "colour.bmp", "0.5", 5, 3},
        Case{24, FIF_TIFF, "colour.tif", "2x", 20, 12}, Case{24, FIF_PNG, "really-png.jpg", "1", 10, 6}}) {
    Bitmap input = patterned_bitmap(10, 6, c.depth);
    FreeImage_SetDotsPerMeterX(input.get(), 3937);
    FreeImage_SetDotsPerMeterY(input.get(), 2835);  // TIFF keeps whole dots per inch: 100 and 72
    save(input.get(), c.format, directory.file(c.name));

    const ToolRun run = run_tool(directory, {c.name, c.ratio});
    EXPECT_EQ(run.status, 0) << c.name << ": " << run.out;
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "") << c.name;
    EXPECT_EQ(directory.names(), just({c.name, "filtered.tif"}));

    Bitmap output = load_output(directory);
    ASSERT_TRUE(output) << c.name;
    EXPECT_EQ(FreeImage_GetWidth(output.get()), c.width);
    EXPECT_EQ(FreeImage_GetHeight(output.get()), c.height);
    EXPECT_EQ(FreeImage_GetBPP(output.get()), c.depth);
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(output.get()), 3937u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(output.get()), 2835u);
    Bitmap expected = owned_bitmap(resample_bspline(input.get(), c.width, c.height));
    EXPECT_EQ(pixel_bytes(output.get()), pixel_bytes(expected.get())) << c.name;
    std::remove(directory.file(c.name).c_str());
    std::remove(directory.file("filtered.tif").c_str());
  }
}

// filtered.tif is byte for byte the file the library's own save writes for
// the resampler's result: the bundled photograph in colour, in grey and in
// min-is-white grey, enlarged, reduced and at a ratio whose weights do not
// repeat.
TEST_F(Tool, WritesTheLibrarysFileOfTheResult) {
  Bitmap colour = owned_bitmap(FreeImage_Load(FIF_PNG, SAMPLE_PATH, 0));
  ASSERT_TRUE(colour);
  Bitmap grey = owned_bitmap(FreeImage_ConvertToGreyscale(colour.get()));
  Bitmap min_is_white = owned_bitmap(FreeImage_Clone(grey.get()));
  RGBQUAD* palette = FreeImage_GetPalette(min_is_white.get());
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  ASSERT_EQ(FreeImage_GetColorType(min_is_white.get()), FIC_MINISWHITE);
  FreeImage_SetDotsPerMeterX(grey.get(), 39370);
  FreeImage_SetDotsPerMeterY(grey.get(), 1);
  for (FIBITMAP* input : {colour.get(), grey.get(), min_is_white.get()}) {
    save(input, FIF_TIFF, directory.file("in.tif"));
    for (const char* ratio : {"2", "0.5", "0.73"}) {
      const ToolRun run = run_tool(directory, {"in.tif", ratio});
      ASSERT_EQ(run.status, 0) << run.out;
      const unsigned width = FreeImage_GetWidth(input), height = FreeImage_GetHeight(input);
      const OutputSize size = output_size(parse_ratio(ratio), width, height);
      Bitmap expected = owned_bitmap(resample_bspline(input, size.width, size.height));
      save(expected.get(), FIF_TIFF, directory.file("expected.tif"));
      EXPECT_TRUE(directory.read("filtered.tif") == directory.read("expected.tif"))
          << FreeImage_GetBPP(input) << "-bit, colour type " << FreeImage_GetColorType(input) << ", ratio " << ratio;
    }
  }
}

// A PNG's, a JPEG's or a TIFF's rows are resampled and written as they are decoded
// where the decoder gives them (plain 8-bit grey or colour, on more than one
// processor), and otherwise, or when they turn out not to be the library's
// bitmap, the picture is loaded whole: in every case the lines, the status
// and the file are those of the run on one processor, which always loads
// whole, and a failed run leaves the earlier file.
TEST_F(Tool, RowsAsDecodedGiveTheRunOfAWholeLoad) {
  Bitmap colour = patterned_bitmap(300, 200, 24, 3);
  Bitmap grey = owned_bitmap(FreeImage_ConvertToGreyscale(colour.get()));
  Bitmap wide = patterned_bitmap(301, 1, 24, 4), tall = patterned_bitmap(1, 207, 8, 5);
  Bitmap alpha = owned_bitmap(FreeImage_ConvertTo32Bits(colour.get()));
  Bitmap palette = owned_bitmap(FreeImage_ColorQuantize(colour.get(), FIQ_WUQUANT));
  Bitmap deep = owned_bitmap(FreeImage_ConvertToUINT16(grey.get()));
  FreeImage_SetDotsPerMeterX(colour.get(), 3937);
  FreeImage_SetDotsPerMeterY(colour.get(), 1181);
  Bitmap small = patterned_bitmap(120, 90, 24, 6);
  Bitmap thumbnailed = patterned_bitmap(160, 120, 24, 7);
  ASSERT_TRUE(FreeImage_SetThumbnail(thumbnailed.get(), small.get()));
  const struct {
    const char* what;
    FREE_IMAGE_FORMAT format;
    FIBITMAP* picture;
    int flags;
    std::size_t cut;  // the file's first bytes only, when not 0
    bool unended;     // all the rows, then a long chunk that the file ends in
    bool damaged;     // 64 bytes in the middle of the file overwritten
    // A JPEG's density (its unit, then x and y, 16 bits each, big-endian),
    // put in place of the one saved, when not empty.
    std::string density = "";
  } table[] = {
      {"24-bit colour with its resolution", FIF_PNG, colour.get(), 0, 0, false, false},
      {"8-bit grey", FIF_PNG, grey.get(), 0, 0, false, false},
      {"one row", FIF_PNG, wide.get(), 0, 0, false, false},
      {"one column", FIF_PNG, tall.get(), 0, 0, false, false},
      {"interlaced", FIF_PNG, colour.get(), PNG_INTERLACED, 0, false, false},
      {"with alpha", FIF_PNG, alpha.get(), 0, 0, false, false},
      {"palette", FIF_PNG, palette.get(), 0, 0, false, false},
      {"16-bit grey", FIF_PNG, deep.get(), 0, 0, false, false},
      {"cut in the middle of its rows", FIF_PNG, colour.get(), 0, 60000, false, false},
      // The whole file made from the rows waits for the library, which
      // reads on for a while after the last row and then fails.
      {"cut in a chunk after its rows", FIF_PNG, colour.get(), 0, 0, true, false},
      {"JPEG colour with its resolution", FIF_JPEG, colour.get(), JPEG_QUALITYSUPERB, 0, false, false},
      {"JPEG grey", FIF_JPEG, grey.get(), 0, 0, false, false},
      {"JPEG one row", FIF_JPEG, wide.get(), 0, 0, false, false},
      {"JPEG one column", FIF_JPEG, tall.get(), 0, 0, false, false},
      {"JPEG progressive", FIF_JPEG, colour.get(), JPEG_PROGRESSIVE, 0, false, false},
      {"JPEG with a resolution per centimetre", FIF_JPEG, small.get(), 0, 0, false, false,
       std::string("\x02\0\x2f\0\x03", 5)},
      {"JPEG with an aspect ratio only", FIF_JPEG, small.get(), 0, 0, false, false, std::string("\0\0\x03\0\x02", 5)},
      // A picture inside the file, decoded by the library before the
      // picture's rows: a JPEG's thumbnail, a TIFF's JPEG strips.
      {"JPEG with a thumbnail", FIF_JPEG, thumbnailed.get(), 0, 0, false, false},
      {"TIFF of JPEG strips", FIF_TIFF, colour.get(), TIFF_JPEG, 0, false, false},
      {"TIFF colour with its resolution", FIF_TIFF, colour.get(), 0, 0, false, false},
      {"TIFF grey", FIF_TIFF, grey.get(), 0, 0, false, false},
      {"TIFF one row", FIF_TIFF, wide.get(), 0, 0, false, false},
      {"TIFF one column", FIF_TIFF, tall.get(), 0, 0, false, false},
      {"TIFF uncompressed", FIF_TIFF, colour.get(), TIFF_NONE, 0, false, false},
      {"TIFF with a damaged strip", FIF_TIFF, colour.get(), 0, 0, false, true},
      // The decoder fills the rows it could not read and warns.
      {"JPEG cut in the middle of its rows", FIF_JPEG, colour.get(), 0, 9000, false, false},
  };
  // The first processor this test may run on.
  cpu_set_t mine;
  ASSERT_EQ(sched_getaffinity(0, sizeof mine, &mine), 0);
  int first = 0;
  while (!CPU_ISSET(first, &mine)) ++first;
  ToolLimits one_processor;
  one_processor.wrapper = {"/usr/bin/taskset", "-c", std::to_string(first)};
  for (const auto& c : table) {
    ASSERT_TRUE(c.picture) << c.what;
    const char* input = c.format == FIF_PNG ? "in.png" : c.format == FIF_JPEG ? "in.jpg" : "in.tif";
    ASSERT_TRUE(FreeImage_Save(c.format, c.picture, directory.file(input).c_str(), c.flags)) << c.what;
    const std::string bytes = directory.read(input);
    ASSERT_GT(bytes.size(), c.cut) << c.what;
    if (c.cut) directory.write(input, bytes.substr(0, c.cut));
    if (c.damaged)
      directory.write(
          input, bytes.substr(0, bytes.size() / 2) + std::string(64, '\xff') + bytes.substr(bytes.size() / 2 + 64));
    // The JFIF segment's density follows its 13 bytes of markers, length,
    // name and version.
    if (!c.density.empty()) directory.write(input, bytes.substr(0, 13) + c.density + bytes.substr(18));
    // In place of the end chunk (its last 12 bytes): a private chunk of
    // 16 MiB (length, type) whose bytes stop before its check sum.
    if (c.unended)
      directory.write(input, bytes.substr(0, bytes.size() - 12) + std::string("\x01\0\0\0prVt", 8) +
                                 std::string(std::size_t{1} << 24, '\0'));
    for (const char* ratio : {"2", "0.5", "1e-9"}) {
      directory.write("filtered.tif", "earlier");
      const ToolRun whole = run_tool(directory, {input, ratio}, one_processor);
      const std::string expected = directory.read("filtered.tif");
      directory.write("filtered.tif", "earlier");
      const ToolRun as_decoded = run_tool(directory, {input, ratio});
      EXPECT_EQ(as_decoded.out, whole.out) << c.what << ", ratio " << ratio;
      EXPECT_EQ(as_decoded.status, whole.status) << c.what << ", ratio " << ratio;
      EXPECT_TRUE(directory.read("filtered.tif") == expected) << c.what << ", ratio " << ratio;
      EXPECT_EQ(directory.names(), just({input, "filtered.tif"})) << c.what << ", ratio " << ratio;
    }
    std::remove(directory.file(input).c_str());
  }
}

TEST_F(Tool, UnreadableInputsNameTheFile) {
  directory.write("notes.txt", "just some words, no picture\n");
  const struct {
    const char* path;
    const char* line;
  } table[] = {
      // A readable format by name: the library says why it could not load.
      {"no such file.png",
       "\n*** PNG Format\nFreeImage_Load: failed to open file no such file.png ***\n"
       "File \"no such file.png\" not found.\n"},
      {"missing.xyz", "File \"missing.xyz\" not found.\n"},  // no format at all, missing
      {"notes.txt", "File \"notes.txt\" is not in an image format that can be read.\n"},
  };
  for (const auto& c : table) {
    const ToolRun run = run_tool(directory, {c.path, "2"});
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(run.status, 1) << c.path;
  }
  EXPECT_EQ(directory.names(), just({"notes.txt"}));
}

// The library's own message comes first, framed, then the tool's line.
TEST_F(Tool, DamagedFileShowsTheLibraryMessageThenNotFound) {
  Bitmap input = patterned_bitmap(64, 64, 24);
  save(input.get(), FIF_PNG, directory.file("whole.png"));
  const std::string png = directory.read("whole.png");
  directory.write("broken.png", png.substr(0, png.size() / 2));

  const ToolRun run = run_tool(directory, {"broken.png", "1"});
  EXPECT_EQ(run.out.rfind("\n*** PNG Format\n", 0), 0u) << run.out;
  const std::string tail = " ***\nFile \"broken.png\" not found.\n";
  ASSERT_GE(run.out.size(), tail.size());
  EXPECT_EQ(run.out.substr(run.out.size() - tail.size()), tail) << run.out;
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "");
}

TEST_F(Tool, RefusesEveryOtherKindOfImage) {
  struct Case {
    const char* what;
    FREE_IMAGE_TYPE type;
    unsigned depth;
    FREE_IMAGE_FORMAT format;
    const char* name;
  };
  for (const Case& c :
       {Case{"1-bit", FIT_BITMAP, 1, FIF_PNG, "one.png"}, Case{"4-bit", FIT_BITMAP, 4, FIF_BMP, "four.bmp"},
        Case{"16-bit", FIT_BITMAP, 16, FIF_BMP, "sixteen.bmp"}, Case{"32-bit", FIT_BITMAP, 32, FIF_PNG, "alpha.png"},
        Case{"16-bit grey", FIT_UINT16, 16, FIF_TIFF, "deep.tif"}}) {
    Bitmap input = owned_bitmap(FreeImage_AllocateT(c.type, 6, 4, static_cast<int>(c.depth)));
    save(input.get(), c.format, directory.file(c.name));
    const ToolRun run = run_tool(directory, {c.name, "2"});
    EXPECT_EQ(run.out, "Unsupported color mode.\n") << c.what;
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_EQ(run.status, 1) << c.what;
    EXPECT_EQ(directory.names(), just({c.name})) << c.what;
    std::remove(directory.file(c.name).c_str());
  }
}

TEST_F(Tool, RefusesUnusableRatios) {
  Bitmap input = patterned_bitmap(10, 8, 8);
  save(input.get(), FIF_PNG, directory.file("in.png"));
  const struct {
    const char* ratio;
    const char* line;
  } table[] = {
      {"x2", "Invalid ratio \"x2\": it must be a finite number greater than 0.\n"},  // no number: 0
      {"0", "Invalid ratio \"0\": it must be a finite number greater than 0.\n"},
      {"-1", "Invalid ratio \"-1\": it must be a finite number greater than 0.\n"},
      {"nan", "Invalid ratio \"nan\": it must be a finite number greater than 0.\n"},
      {"inf", "Invalid ratio \"inf\": it must be a finite number greater than 0.\n"},
      {"0x10", "Invalid ratio \"0x10\": it must be a finite number greater than 0.\n"},  // decimal only: 0
      {"1e400", "Invalid ratio \"1e400\": the output would be over 2147483647 pixels wide or high.\n"},
      {"1e-400", "Invalid ratio \"1e-400\": the output would be 0 x 0 pixels.\n"},
      {"1e30", "Invalid ratio \"1e30\": the output would be over 2147483647 pixels wide or high.\n"},
      {"0.001", "Invalid ratio \"0.001\": the output would be 0 x 0 pixels.\n"},
      {"0.11", "Invalid ratio \"0.11\": the output would be 1 x 0 pixels.\n"},
  };
  for (const auto& c : table) {
    const ToolRun run = run_tool(directory, {"in.png", c.ratio});
    EXPECT_EQ(run.out, c.line);
    EXPECT_EQ(run.status, 1) << c.ratio;
    EXPECT_EQ(run.err, "");
  }
  EXPECT_EQ(directory.names(), just({"in.png"}));
}

// A colour palette is resampled as the colours it shows; a grey one, however
// ordered, as its grey levels.
TEST_F(Tool, PalettisedInputsAreResampledByTheirColours) {
  for (const bool colour : {true, false}) {
    Bitmap input = patterned_bitmap(12, 9, 8, 3);
    RGBQUAD* palette = FreeImage_GetPalette(input.get());
    for (int i = 0; i < 256; ++i) {
      const auto level = static_cast<BYTE>((i * 37 + 11) & 0xFF);  // a scrambled order, never a ramp
      palette[i].rgbRed = level;
      palette[i].rgbGreen = colour ? static_cast<BYTE>(255 - i) : level;
      palette[i].rgbBlue = colour ? static_cast<BYTE>(i / 2) : level;
    }
    ASSERT_EQ(FreeImage_GetColorType(input.get()), FIC_PALETTE);
    save(input.get(), FIF_PNG, directory.file("palette.png"));

    const ToolRun run = run_tool(directory, {"palette.png", "2"});
    ASSERT_EQ(run.status, 0) << run.out;
    Bitmap output = load_output(directory);
    ASSERT_TRUE(output);
    EXPECT_EQ(FreeImage_GetBPP(output.get()), colour ? 24u : 8u);

    Bitmap expanded = owned_bitmap(expand_palette(input.get()).bitmap);
    ASSERT_TRUE(expanded);
    Bitmap expected = owned_bitmap(resample_bspline(expanded.get(), 24, 18));
    EXPECT_EQ(pixel_bytes(output.get()), pixel_bytes(expected.get())) << (colour ? "colour" : "grey");
  }
}

// The library's colour type calls a grey palette min-is-white whenever each
// entry i is i or 255 - i, however mixed; only the full reversed ramp is one.
// Every index here is 10: a mixed palette (entries below 128 ascending, those
// above descending) has grey 10 there and must show about 10 (a flat picture
// comes out a level darker), not the raw indices inverted (245); the reversed
// ramp keeps its indices and its palette, and shows 245.
TEST_F(Tool, OnlyTheFullReversedRampIsMinIsWhite) {
  const struct {
    const char* what;
    bool mixed;
    FREE_IMAGE_COLOR_TYPE output_type;
    double shown;
  } table[] = {{"mixed grey palette", true, FIC_MINISBLACK, 10}, {"full reversed ramp", false, FIC_MINISWHITE, 245}};
  for (const auto& c : table) {
    Bitmap input = patterned_bitmap(16, 16, 8);
    RGBQUAD* palette = FreeImage_GetPalette(input.get());
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue =
          static_cast<BYTE>(c.mixed && i < 128 ? i : 255 - i);
    for (int row = 0; row < 16; ++row) std::fill_n(FreeImage_GetScanLine(input.get(), row), 16, BYTE{10});
    ASSERT_EQ(FreeImage_GetColorType(input.get()), FIC_MINISWHITE) << c.what;
    save(input.get(), FIF_BMP, directory.file("grey.bmp"));

    const ToolRun run = run_tool(directory, {"grey.bmp", "2"});
    ASSERT_EQ(run.status, 0) << c.what << ": " << run.out;
    Bitmap output = load_output(directory);
    ASSERT_TRUE(output) << c.what;
    EXPECT_EQ(FreeImage_GetColorType(output.get()), c.output_type) << c.what;
    const RGBQUAD* shown = FreeImage_GetPalette(output.get());
    const std::vector<BYTE> bytes = pixel_bytes(output.get());
    double sum = 0;
    for (const BYTE index : bytes) sum += shown[index].rgbRed;
    EXPECT_NEAR(sum / static_cast<double>(bytes.size()), c.shown, 1.0) << c.what;
  }
}

// An earlier filtered.tif survives every failure, a failed save included, and
// a link planted under that name is replaced, never written through.
TEST_F(Tool, EarlierOutputIsReplacedOnlyBySuccess) {
  Bitmap input = patterned_bitmap(200, 150, 24);
  save(input.get(), FIF_PNG, directory.file("in.png"));
  directory.write("filtered.tif", "earlier result");
  const auto untouched = just({"in.png", "filtered.tif"});

  struct Case {
    const char* what;
    std::vector<std::string> args;
    ToolLimits limits;
    const char* line;  // null where another test checks it
    int status;
  };
  // Room for the decoded input (90 kB), not for the output: the write past the
  // limit fails, hard limit or soft, whether the caller ignores the signal the
  // system sends for it or not.
  ToolLimits hard_limit;
  hard_limit.file_size = 200000;
  ToolLimits soft_limit = hard_limit;
  soft_limit.soft_file_size = true;
  ToolLimits signal_ignored = hard_limit;
  signal_ignored.ignore_file_size_signal = true;
  // The decoded input goes from the decoder to the tool through a file in
  // memory, which counts against the limit too: the line names the limit.
  ToolLimits smaller_than_input;
  smaller_than_input.file_size = 20000;
  const char* could_not_write = "Could not write \"filtered.tif\".\n";
  for (const Case& c :
       {Case{"missing input", {"gone.png", "2"}, {}, nullptr, 1}, Case{"bad ratio", {"in.png", "-1"}, {}, nullptr, 1},
        Case{"hard file size limit", {"in.png", "2"}, hard_limit, could_not_write, 3},
        Case{"soft file size limit", {"in.png", "2"}, soft_limit, could_not_write, 3},
        Case{"file size limit, its signal ignored", {"in.png", "2"}, signal_ignored, could_not_write, 3},
        Case{"file size limit below the input",
             {"in.png", "2"},
             smaller_than_input,
             "File \"in.png\" could not be decoded: the decoded 200 x 150 image is larger than the file size limit "
             "(ulimit -f).\n",
             1}}) {
    const ToolRun run = run_tool(directory, c.args, c.limits);
    EXPECT_EQ(run.status, c.status) << c.what;
    if (c.line) {
      EXPECT_EQ(run.out, c.line) << c.what;
    }
    EXPECT_EQ(directory.read("filtered.tif"), "earlier result") << c.what;
    EXPECT_EQ(directory.names(), untouched) << c.what;
  }

  directory.write("victim", "must stay");
  std::remove(directory.file("filtered.tif").c_str());
  ASSERT_EQ(symlink("victim", directory.file("filtered.tif").c_str()), 0);
  const mode_t old_mask = umask(027);
  const ToolRun run = run_tool(directory, {"in.png", "0.5"});
  umask(old_mask);
  EXPECT_EQ(run.status, 0) << run.out;
  EXPECT_EQ(directory.read("victim"), "must stay");
  struct stat info {};
  ASSERT_EQ(lstat(directory.file("filtered.tif").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0640u) << "a new file's mode: 0666 less the umask";
  EXPECT_TRUE(load_output(directory));
}

// A filtered.tif that is not a file (a folder, a FIFO a reader waits on, a
// socket, a device) is left as it was, with the line and status of any
// save that fails; an earlier file's permission bits stay.
TEST_F(Tool, FilteredTifThatIsNotAFileIsLeftAsItWas) {
  Bitmap input = patterned_bitmap(40, 30, 24);
  save(input.get(), FIF_PNG, directory.file("in.png"));
  ToolLimits no_room;
  no_room.file_size = 20000;
  const ToolRun failed_save = run_tool(directory, {"in.png", "8"}, no_room);
  ASSERT_EQ(failed_save.out, "Could not write \"filtered.tif\".\n");
  for (const NotAFile::Kind kind : NotAFile::kinds) {
    NotAFile thing(kind, directory.file("filtered.tif"));
    if (!thing.made()) continue;
    const ToolRun run = run_tool(directory, {"in.png", "2"});
    EXPECT_EQ(run.status, failed_save.status) << thing.what();
    EXPECT_EQ(run.out, "Could not write \"filtered.tif\".\n") << thing.what();
    EXPECT_TRUE(thing.untouched()) << thing.what();
    EXPECT_EQ(directory.names(), just({"in.png", "filtered.tif"})) << thing.what();
    std::filesystem::remove(directory.file("filtered.tif"));
  }
  directory.write("filtered.tif", "private");
  ASSERT_EQ(chmod(directory.file("filtered.tif").c_str(), 0600), 0);
  EXPECT_EQ(run_tool(directory, {"in.png", "2"}).status, 0);
  struct stat info {};
  ASSERT_EQ(lstat(directory.file("filtered.tif").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_TRUE(load_output(directory));
}

}  // namespace
