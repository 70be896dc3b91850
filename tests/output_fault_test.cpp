// The output under faults: a full disk, a directory the user cannot write,
// many runs at once in one directory, and a run interrupted while it saves.
// Whatever happens, filtered.tif is either the earlier file, untouched, or
// one complete result, and no temporary file stays.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "driver.h"
#include "imageio.h"
#include "resample.h"
#include "test_support.h"
#include "tool_runner.h"

using tezmor::driver::parse_ratio;
using tezmor::driver::run;
using tezmor::imageio::resample_bspline;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;

namespace {

const char earlier[] = "earlier result";

// The pixels of filtered.tif, or none when it is not a complete TIFF.
std::vector<BYTE> output_pixels(const ScratchDirectory& directory) {
  Bitmap output = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), 0));
  return output ? pixel_bytes(output.get()) : std::vector<BYTE>{};
}

std::vector<BYTE> expected_pixels(FIBITMAP* input, const char* ratio) {
  const OutputSize size = output_size(parse_ratio(ratio), FreeImage_GetWidth(input), FreeImage_GetHeight(input));
  Bitmap result = owned_bitmap(resample_bspline(input, size.width, size.height));
  return pixel_bytes(result.get());
}

class OutputFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    input = patterned_bitmap(300, 200, 24, 11);
    ASSERT_TRUE(FreeImage_Save(FIF_PNG, input.get(), directory.file("in.png").c_str(), 0));
  }

  ScratchDirectory directory;
  Bitmap input = owned_bitmap(nullptr);
};

TEST_F(OutputFaults, FullDiskLeavesTheEarlierFile) {
  SmallFileSystem small(256 * 1024);
  if (!small.mounted()) GTEST_SKIP() << "cannot mount a small file system here (needs root)";
  small.directory.write("filtered.tif", earlier);
  // The output, some 700 kB, cannot fit.
  const ToolRun run = run_tool(small.directory, {directory.file("in.png"), "2"});
  EXPECT_EQ(run.out, "Could not write \"filtered.tif\".\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(small.directory.read("filtered.tif"), earlier);
  EXPECT_EQ(small.directory.names(), std::set<std::string>{"filtered.tif"});
}

TEST_F(OutputFaults, UnwritableDirectoryLeavesTheEarlierFile) {
  directory.write("filtered.tif", earlier);
  ASSERT_EQ(chmod(directory.path().c_str(), 0555), 0);
  ToolLimits limits;
  // Root writes anywhere: the run drops to user nobody, which the directory
  // (0555, owned by root) refuses while it can still read the input.
  limits.as_nobody = geteuid() == 0;
  if (!limits.as_nobody && access(directory.path().c_str(), W_OK) == 0) {
    chmod(directory.path().c_str(), 0755);
    GTEST_SKIP() << "this user can write to a read-only directory";
  }
  const ToolRun run = run_tool(directory, {"in.png", "2"}, limits);
  chmod(directory.path().c_str(), 0755);
  // 127: the copy of the tool in /tmp could not be run as nobody either.
  if (limits.as_nobody && run.status == 127) GTEST_SKIP() << "user nobody cannot run a copy of the tool in /tmp";
  EXPECT_EQ(run.out, "Could not write \"filtered.tif\".\n");
  EXPECT_EQ(run.status, 3);
  EXPECT_EQ(directory.read("filtered.tif"), earlier);
  EXPECT_EQ(directory.names(), (std::set<std::string>{"in.png", "filtered.tif"}));
}

// Memory that runs out during the save, under address-space limits from
// about the decoded picture upward: every run either writes the whole result
// or says it could not and keeps the earlier file. None may die of it.
TEST_F(OutputFaults, ScarceMemoryNeverEndsTheRunBadly) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  Bitmap large = patterned_bitmap(2000, 1500, 24, 13);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, large.get(), directory.file("large.bmp").c_str(), 0));
  const std::vector<BYTE> result = expected_pixels(large.get(), "2");
  int written = 0;
  for (rlim_t megabytes = 30; megabytes <= 150; megabytes += 8) {
    directory.write("filtered.tif", earlier);
    ToolLimits limits;
    limits.address_space = megabytes << 20;
    const ToolRun run = run_tool(directory, {"large.bmp", "2"}, limits);
    ASSERT_EQ(run.signal_number, 0) << megabytes << " MB: " << run.out;
    EXPECT_EQ(directory.names(), (std::set<std::string>{"large.bmp", "in.png", "filtered.tif"})) << megabytes;
    if (run.status == 0) {
      ++written;
      EXPECT_EQ(output_pixels(directory), result) << megabytes << " MB";
    } else {
      // Not enough memory to resample is the picture's failure (1); memory
      // gone while writing is this machine's (3).
      EXPECT_TRUE(run.status == 1 || run.status == 3) << megabytes << " MB: status " << run.status;
      EXPECT_EQ(directory.read("filtered.tif"), earlier) << megabytes << " MB";
    }
  }
  EXPECT_GT(written, 0) << "no limit left room for the run";
}

// Twelve runs with twelve ratios in one directory: the last rename wins, and
// what stays is one whole result, no mixture and no temporary file.
TEST_F(OutputFaults, TwelveRunsAtOnceLeaveOneWholeResult) {
  const char* ratios[] = {"1", "1.1", "1.2", "1.3", "1.4", "1.5", "1.6", "1.7", "1.8", "1.9", "2", "2.1"};
  std::vector<ToolProcess> processes;
  for (const char* ratio : ratios) processes.push_back(start_tool(directory, {"in.png", ratio}));
  for (const ToolProcess& process : processes) {
    const ToolRun run = finish_tool(process);
    EXPECT_EQ(run.status, 0) << run.out;
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(directory.names(), (std::set<std::string>{"in.png", "filtered.tif"}));
  const std::vector<BYTE> kept = output_pixels(directory);
  int matches = 0;
  for (const char* ratio : ratios) matches += kept == expected_pixels(input.get(), ratio);
  EXPECT_EQ(matches, 1) << "filtered.tif is not one of the twelve results";
}

// A signal sent the moment the temporary file appears ends the run during the
// save as that signal does, and the temporary file goes with it: a Ctrl-C, a
// CPU time limit, an alarm inherited from a supervising program, a signal of
// a batch system's own, an abort. The earlier file stays. Whenever the run
// wins the race and finishes, its result must be whole.
TEST_F(OutputFaults, SignalDuringTheSaveLeavesNoTemporaryFile) {
  Bitmap large = patterned_bitmap(1500, 1200, 24, 12);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, large.get(), directory.file("large.bmp").c_str(), 0));
  const std::vector<BYTE> result = expected_pixels(large.get(), "1");
  ToolLimits limits;
  limits.core_size = 0;  // QUIT, XCPU and ABRT would leave a core file in the directory
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    int interrupted_while_saving = 0;
    for (int attempt = 0; attempt < 5; ++attempt) {
      directory.write("filtered.tif", earlier);
      const ToolProcess process = start_tool(directory, {"large.bmp", "1"}, limits);
      bool saving = false;
      for (int polls = 0; polls < 200000 && !saving; ++polls) {
        for (const std::string& name : directory.names()) saving = saving || name.rfind(".filtered.tif.", 0) == 0;
        if (!saving) usleep(100);
        if (kill(process.pid, 0) != 0) break;
      }
      if (saving) kill(process.pid, signal_number);
      const ToolRun run = finish_tool(process);
      EXPECT_EQ(directory.names(), (std::set<std::string>{"large.bmp", "in.png", "filtered.tif"}))
          << strsignal(signal_number);
      if (run.signal_number == signal_number) {
        ++interrupted_while_saving;
        EXPECT_EQ(directory.read("filtered.tif"), earlier);
      } else {
        EXPECT_EQ(run.status, 0) << strsignal(signal_number) << ": " << run.out;
        EXPECT_EQ(output_pixels(directory), result) << "a finished run left an incomplete file";
      }
    }
    EXPECT_GT(interrupted_while_saving, 0) << "no attempt caught the save with " << strsignal(signal_number);
  }
}

// SIGKILL while saving leaves the temporary file, which no handler can
// remove; the next run removes it before anything else, but never one whose
// process lives or whose lock another process holds.
TEST_F(OutputFaults, AKilledSaveLeavesNothingAfterTheNextRun) {
  Bitmap large = patterned_bitmap(1500, 1200, 24, 12);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, large.get(), directory.file("large.bmp").c_str(), 0));
  // A name of a process that has ended, whose file a live process holds.
  const pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  const std::string held = ".filtered.tif." + std::to_string(gone) + ".0a0b0c";
  directory.write(held, "another's, still written");
  const int holder = open(directory.file(held).c_str(), O_RDONLY);
  ASSERT_EQ(flock(holder, LOCK_EX), 0);
  bool killed_while_saving = false;
  for (int attempt = 0; attempt < 5 && !killed_while_saving; ++attempt) {
    const ToolProcess process = start_tool(directory, {"large.bmp", "2"});
    for (int polls = 0; polls < 200000 && !killed_while_saving && kill(process.pid, 0) == 0; ++polls) {
      for (const std::string& name : directory.names())
        killed_while_saving = killed_while_saving || (name.rfind(".filtered.tif.", 0) == 0 && name != held);
      if (!killed_while_saving) usleep(100);
    }
    if (killed_while_saving) kill(process.pid, SIGKILL);
    finish_tool(process);
  }
  ASSERT_TRUE(killed_while_saving) << "no attempt caught the save";
  EXPECT_EQ(directory.names().size(), 4u) << "the killed run's temporary file";
  const ToolRun next = run_tool(directory, {"in.png", "1"});
  EXPECT_EQ(next.status, 0) << next.out;
  EXPECT_EQ(directory.names(), (std::set<std::string>{"in.png", "large.bmp", "filtered.tif", held}));
  EXPECT_EQ(output_pixels(directory), expected_pixels(input.get(), "1"));
  close(holder);
}

}  // namespace

// A 1,000,000 x 1 colour source at ratio 20: 20,000,000 x 20, a scanline of
// 60 MB a strip of its own. Such strips are produced and compressed in
// pieces, their compressed bytes held within a budget until the file comes
// to them: the run fits in 160 MB of address space on any number of
// processors, where one such scanline per processor would take 900 MB on
// fifteen.
TEST_F(OutputFaults, AVeryWideResultStaysWithinItsBound) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  Bitmap wide = patterned_bitmap(1000000, 1, 24, 5);
  ASSERT_TRUE(FreeImage_Save(FIF_BMP, wide.get(), directory.file("wide.bmp").c_str(), 0));
  ToolLimits limits;
  limits.address_space = rlim_t{160} << 20;
  limits.time_limit_s = 300;
  const ToolRun run = run_tool(directory, {"wide.bmp", "20"}, limits);
  ASSERT_EQ(run.status, 0) << run.out;
  Bitmap header = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), FIF_LOAD_NOPIXELS));
  ASSERT_TRUE(header);
  EXPECT_EQ(FreeImage_GetWidth(header.get()), 20000000u);
  EXPECT_EQ(FreeImage_GetHeight(header.get()), 20u);
}
