// The tool in the surroundings a caller gives it: standard streams closed,
// full or read by no one, input from a pipe or a FIFO, and low limits on
// processes and open files. The result and the exit status depend on the
// image alone; only the lines that cannot be written are lost.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

std::string encoded(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  EXPECT_TRUE(FreeImage_SaveToMemory(format, bitmap, memory, 0));
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FreeImage_CloseMemory(memory);
  return bytes;
}

class Surroundings : public ::testing::Test {
 protected:
  void SetUp() override {
    Bitmap input = patterned_bitmap(40, 30, 24, 7);
    png = encoded(input.get(), FIF_PNG);
    // Cut short, a JPEG still loads, after a warning of the library's.
    const std::string jpeg = encoded(input.get(), FIF_JPEG);
    truncated_jpeg = jpeg.substr(0, jpeg.size() * 2 / 3);
    directory.write("in.png", png);
    directory.write("cut.jpg", truncated_jpeg);
  }

  // The run on `name` with every stream as usual: its lines, and its output in `reference`.
  ToolRun reference_run(const std::string& name, const std::string& ratio = "2") {
    const ToolRun run = run_tool(directory, {name, ratio});
    reference = directory.read("filtered.tif");
    std::remove(directory.file("filtered.tif").c_str());
    return run;
  }

  ScratchDirectory directory;
  std::string png, truncated_jpeg, reference;
};

TEST_F(Surroundings, StandardStreamsThatCannotBeUsedChangeNothingButTheLines) {
  const ToolRun usual = reference_run("cut.jpg");
  ASSERT_EQ(usual.status, 0);
  ASSERT_EQ(usual.out, "\n*** JPEG Format\nPremature end of JPEG file ***\n");

  const Stream u = Stream::usual, closed = Stream::closed, full = Stream::full, gone = Stream::closed_pipe;
  const struct {
    const char* what;
    Stream in, out, err;
  } table[] = {
      {"input closed", closed, u, u},
      {"output closed", u, closed, u},
      {"error closed", u, u, closed},
      {"input and output closed", closed, closed, u},
      {"input and error closed", closed, u, closed},
      {"output and error closed", u, closed, closed},
      {"all three closed", closed, closed, closed},
      {"output full", u, full, u},
      {"error full", u, u, full},
      {"output and error full", u, full, full},
      {"output read by no one", u, gone, u},
      {"error read by no one", u, u, gone},
      {"output and error read by no one", u, gone, gone},
  };
  for (const auto& c : table) {
    ToolLimits limits;
    limits.streams[0] = c.in;
    limits.streams[1] = c.out;
    limits.streams[2] = c.err;
    const ToolRun run = run_tool(directory, {"cut.jpg", "2"}, limits);
    EXPECT_EQ(run.signal_number, 0) << c.what;
    EXPECT_EQ(run.status, 0) << c.what << ": " << run.out;
    if (c.out == u) {
      EXPECT_EQ(run.out, usual.out) << c.what;
    }
    EXPECT_EQ(run.err, "") << c.what;
    EXPECT_TRUE(directory.read("filtered.tif") == reference) << c.what;
    std::remove(directory.file("filtered.tif").c_str());
  }

  // The status of a failure, too, is the tool's own, not a signal's.
  ToolLimits gone_output;
  gone_output.streams[1] = gone;
  const ToolRun failed = run_tool(directory, {"missing.png", "2"}, gone_output);
  EXPECT_EQ(failed.signal_number, 0);
  EXPECT_EQ(failed.status, 1);
  EXPECT_EQ(directory.names(), (std::set<std::string>{"in.png", "cut.jpg"}));
}

// A pipe can be read only once: the input from standard input or a FIFO
// gives the file's result and lines, and never waits for a writer that has
// gone. A named FIFO's name has no extension, so a format the content does
// not tell is not read from its name.
TEST_F(Surroundings, PipedInputGivesWhatTheFileGives) {
  ASSERT_EQ(mkfifo(directory.file("in.fifo").c_str(), 0600), 0);
  const std::string words = "just some words, no picture\n";
  // Some megabytes, more than the memory that a piped input is first read into.
  Bitmap large = patterned_bitmap(1200, 900, 24, 3);
  const std::string large_png = encoded(large.get(), FIF_PNG);
  ASSERT_GT(large_png.size(), std::size_t{2} << 20);
  Bitmap small = patterned_bitmap(40, 30, 24, 7);
  const std::string tiff = encoded(small.get(), FIF_TIFF);
  directory.write("notes", words);
  const struct {
    const char* file;
    std::string bytes;
  } table[] = {{"in.png", png},          {"cut.jpg", truncated_jpeg},
               {"notes", words},         {"cut.png", png.substr(0, 200)},
               {"large.png", large_png}, {"in.tif", tiff}};  // read by seeking back and forth
  for (const auto& c : table) {
    directory.write(c.file, c.bytes);
    const ToolRun from_file = reference_run(c.file, "0.5");
    const auto as_read_from = [&](const std::string& path) {
      std::string lines = from_file.out;
      for (std::size_t at = 0; (at = lines.find(c.file, at)) != std::string::npos; at += path.size())
        lines.replace(at, std::strlen(c.file), path);
      return lines;
    };

    ToolLimits fed;
    fed.streams[0] = Stream::fed;
    fed.input = c.bytes;
    fed.time_limit_s = 20;
    const ToolRun from_stdin = run_tool(directory, {"/dev/stdin", "0.5"}, fed);
    EXPECT_EQ(from_stdin.status, from_file.status) << c.file;
    EXPECT_EQ(from_stdin.out, as_read_from("/dev/stdin")) << c.file;
    EXPECT_TRUE(directory.read("filtered.tif") == reference) << c.file << " on standard input";
    std::remove(directory.file("filtered.tif").c_str());

    const pid_t writer = start_writer(directory.file("in.fifo"), c.bytes);
    ToolLimits bounded;
    bounded.time_limit_s = 20;
    const ToolRun from_fifo = run_tool(directory, {"in.fifo", "0.5"}, bounded);
    EXPECT_TRUE(finish_writer(writer)) << c.file << ": the FIFO was not read to its end";
    EXPECT_FALSE(from_fifo.timed_out) << c.file;
    EXPECT_EQ(from_fifo.status, from_file.status) << c.file;
    EXPECT_EQ(from_fifo.out, as_read_from("in.fifo")) << c.file;
    EXPECT_TRUE(directory.read("filtered.tif") == reference) << c.file << " from a FIFO";
    std::remove(directory.file("filtered.tif").c_str());
  }
}

TEST_F(Surroundings, TooFewDescriptorsAreNamed) {
  const ToolRun usual = reference_run("in.png");
  ASSERT_EQ(usual.status, 0);
  const struct {
    rlim_t open_files;
    int status;
    const char* line;
  } table[] = {
      // The three streams and the decoded image's: none for the input.
      {4, 3, "File \"in.png\" could not be decoded: no file descriptor was free.\n"},
      {5, 0, ""},
  };
  for (const auto& c : table) {
    ToolLimits limits;
    limits.open_files = c.open_files;
    const ToolRun run = run_tool(directory, {"in.png", "2"}, limits);
    EXPECT_EQ(run.out, c.line) << c.open_files;
    EXPECT_EQ(run.status, c.status) << c.open_files;
    if (c.status == 0) {
      EXPECT_TRUE(directory.read("filtered.tif") == reference);
    }
  }
}

// A limit of one process leaves none for the decoder; root is not held to the
// limit, so the run drops to user nobody there.
TEST_F(Surroundings, NoProcessForTheDecoderIsNamed) {
  ToolLimits limits;
  limits.processes = 1;
  limits.as_nobody = geteuid() == 0;
  if (limits.as_nobody && !nobody_can_run_the_tool())
    GTEST_SKIP() << "user nobody cannot reach the built tool (a directory above it is closed to others)";
  ASSERT_EQ(chmod(directory.path().c_str(), 0755), 0);
  ASSERT_EQ(chmod(directory.file("in.png").c_str(), 0644), 0);
  const ToolRun run = run_tool(directory, {"in.png", "2"}, limits);
  EXPECT_EQ(run.out, "File \"in.png\" could not be decoded: no process could be started to decode it.\n");
  // The leak checker of a sanitized tool needs a process of its own as the
  // tool exits, which the same limit refuses, and then ends it with status 1.
  if (!tool_is_sanitized()) {
    EXPECT_EQ(run.status, 3);
  }
  EXPECT_EQ(directory.names(), (std::set<std::string>{"in.png", "cut.jpg"}));
}

}  // namespace
