// The tool under valgrind's memcheck, the decoding child with it, on the
// main paths: a colour and a palettised image scaled, a damaged file, a
// missing one and a refused kind. No invalid access, no use of an undefined
// value, and no block lost for good; blocks the imaging library keeps for the
// whole run ("still reachable") are its own and allowed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tool_runner.h"

namespace {

TEST(Memcheck, MainPathsAreClean) {
  ScratchDirectory directory, logs;
  Bitmap colour = patterned_bitmap(120, 80, 24);
  Bitmap indexed = patterned_bitmap(50, 40, 8);
  RGBQUAD* palette = FreeImage_GetPalette(indexed.get());
  for (int i = 0; i < 256; ++i) palette[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i / 2), 200, 0};
  Bitmap alpha = patterned_bitmap(10, 10, 32);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, colour.get(), directory.file("colour.png").c_str(), 0));
  ASSERT_TRUE(FreeImage_Save(FIF_GIF, indexed.get(), directory.file("indexed.gif").c_str(), 0));
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, alpha.get(), directory.file("alpha.png").c_str(), 0));
  const std::string png = directory.read("colour.png");
  directory.write("damaged.png", png.substr(0, png.size() / 2));

  ToolLimits limits;
  // A log per process: the decoding child sends its own standard error away.
  limits.wrapper = {TEZMOR_VALGRIND,
                    "--tool=memcheck",
                    "-q",
                    "--error-exitcode=99",
                    "--leak-check=full",
                    "--errors-for-leak-kinds=definite,indirect",
                    "--log-file=" + logs.file("memcheck.%p.log")};
  limits.time_limit_s = 300;
  const struct {
    const char* input;
    const char* ratio;
    int status;
  } runs[] = {{"colour.png", "0.5", 0},
              {"indexed.gif", "2", 0},
              {"damaged.png", "1", 1},
              {"missing.png", "1", 1},
              {"alpha.png", "2", 1}};
  for (const auto& run : runs) {
    const ToolRun result = run_tool(directory, {run.input, run.ratio}, limits);
    EXPECT_EQ(result.status, run.status) << run.input << ": " << result.out;
    EXPECT_EQ(logs.names().size(), 2u) << run.input << ": a log for the tool and one for its decoder";
    for (const std::string& name : logs.names()) {
      const std::string log = logs.read(name);
      EXPECT_EQ(log, "") << run.input << ", " << name;
      std::filesystem::remove(logs.file(name));
    }
  }
}

}  // namespace
