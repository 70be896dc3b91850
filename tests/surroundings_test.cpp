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

  // The run on `name` with every stream as usual: its output file and lines.
  ToolRun reference_run(const std::string& name) {
    const ToolRun run = run_tool(directory, {name, "2"});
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

}  // namespace
