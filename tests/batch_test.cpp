// tezmor-batch as a user runs it over a folder: one result per good file,
// named after it, the same bytes as tezmor gives on its own; one line per
// failing file; the time limit; several files at once. The script runs under
// dash, the strictest of the usual POSIX shells.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

std::string shell_quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::string file_text(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct BatchRun {
  int status = -1;
  std::string out, err;
};

// Runs `tezmor-batch args...` from `directory`, with TEZMOR naming the tool.
BatchRun run_batch(const ScratchDirectory& directory, const std::vector<std::string>& args,
                   const std::string& tezmor = TEZMOR_PATH) {
  const ScratchDirectory logs;
  std::string command = "cd " + shell_quoted(directory.path()) + " && TEZMOR=" + shell_quoted(tezmor) + " dash " +
                        shell_quoted(BATCH_SCRIPT_PATH);
  for (const auto& arg : args) command += " " + shell_quoted(arg);
  command += " </dev/null >" + shell_quoted(logs.file("out")) + " 2>" + shell_quoted(logs.file("err"));
  const int wait_status = std::system(command.c_str());
  BatchRun run;
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  run.out = file_text(logs.file("out"));
  run.err = file_text(logs.file("err"));
  return run;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

std::set<std::string> entries(const std::string& path) {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) names.insert(entry.path().filename());
  return names;
}

void save_image(unsigned width, unsigned height, unsigned depth, unsigned seed, FREE_IMAGE_FORMAT format,
                const std::string& path) {
  const Bitmap bitmap = patterned_bitmap(width, height, depth, seed);
  ASSERT_TRUE(FreeImage_Save(format, bitmap.get(), path.c_str(), 0)) << path;
}

// A stand-in for tezmor that misbehaves on cue, by the input's name, and runs
// the real tool otherwise.
std::string write_stand_in(const ScratchDirectory& directory) {
  const std::string path = directory.file("stand-in");
  std::ofstream(path) << R"sh(#!/bin/sh
here=$(dirname "$0")
case $1 in
  *slow*) exec sleep 30 ;;
  *crash*) kill -SEGV $$ ;;
  *together*)
    : >"$here/running.$$"
    for tick in $(seq 100); do
      [ "$(ls "$here" | grep -c '^running')" -ge 2 ] && break
      sleep 0.1
    done
    [ "$tick" -lt 100 ] || { echo "ran alone"; exit 1; } ;;
esac
exec )sh" << shell_quoted(TEZMOR_PATH)
                      << " \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

// The bytes tezmor itself writes for `input` at `ratio`.
std::string direct_result(const std::string& input, const std::string& ratio) {
  const ScratchDirectory directory;
  const ToolRun run = run_tool(directory, {input, ratio});
  EXPECT_EQ(run.status, 0) << input << ": " << run.out;
  return directory.read("filtered.tif");
}

TEST(Batch, MixedFolderGivesEveryGoodResultAndOneLinePerFailure) {
  const ScratchDirectory directory;
  std::filesystem::create_directory(directory.file("in"));
  const std::vector<std::string> odd_names = {"with space.png",       "it's $HOME (copy).png", "-leading dash.bmp",
                                              "semi;colon & amp.tif", "star * and ? mark.png", "back\\slash.png",
                                              "ünïcödé.png",          "two.dots.in.name.bmp",  "noextension"};
  std::vector<std::string> good;
  for (unsigned i = 0; i < 30; ++i) {
    std::string name = i < odd_names.size() ? odd_names[i] : "image " + std::to_string(i) + ".png";
    const FREE_IMAGE_FORMAT format = name.find(".bmp") != std::string::npos   ? FIF_BMP
                                     : name.find(".tif") != std::string::npos ? FIF_TIFF
                                                                              : FIF_PNG;
    save_image(3 + i % 7, 2 + i % 5, i % 2 ? 24 : 8, i + 1, format, directory.file("in/" + name));
    good.push_back(name);
  }
  directory.write("in/notes.txt", "not an image\n");
  save_image(4, 4, 32, 7, FIF_PNG, directory.file("in/alpha.png"));
  save_image(4, 4, 24, 8, FIF_BMP, directory.file("in/image 12.bmp"));  // same result name as "image 12.png"

  std::vector<std::string> args = {"1.5", "out dir"};
  for (const auto& name : good) args.push_back("in/" + name);
  for (const char* name : {"notes.txt", "alpha.png", "missing file.png", "image 12.bmp"})
    args.push_back(std::string("in/") + name);
  const BatchRun run = run_batch(directory, args);

  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  std::set<std::string> failures;
  for (const auto& line : lines_of(run.err)) failures.insert(line);
  EXPECT_EQ(failures,
            (std::set<std::string>{
                "tezmor-batch: in/notes.txt: File \"" + directory.file("in/notes.txt") +
                    "\" is not in an image format that can be read.",
                "tezmor-batch: in/alpha.png: Unsupported color mode.",
                "tezmor-batch: in/missing file.png: File \"" + directory.file("in/missing file.png") + "\" not found.",
                "tezmor-batch: in/image 12.bmp: another file already gives \"out dir/image 12.tif\"",
            }));
  EXPECT_EQ(lines_of(run.err).size(), 4u) << run.err;

  std::set<std::string> expected_results;
  for (const auto& name : good) {
    const std::string stem = name.substr(0, name.rfind('.') == std::string::npos ? name.size() : name.rfind('.'));
    expected_results.insert(stem + ".tif");
    EXPECT_EQ(directory.read("out dir/" + stem + ".tif"), direct_result(directory.file("in/" + name), "1.5")) << name;
  }
  EXPECT_EQ(entries(directory.file("out dir")), expected_results) << "no working directory may be left behind";
}

TEST(Batch, AllGoodIsSilentWithStatus0AndReplacesEarlierResults) {
  const ScratchDirectory directory;
  save_image(5, 5, 8, 1, FIF_PNG, directory.file("a.png"));
  save_image(6, 3, 24, 2, FIF_PNG, directory.file("b.png"));
  std::filesystem::create_directory(directory.file("out"));
  directory.write("out/a.tif", "an earlier result");
  const BatchRun run = run_batch(directory, {"0.5", "out", "a.png", directory.file("b.png")});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(directory.read("out/a.tif"), direct_result(directory.file("a.png"), "0.5"));
  EXPECT_EQ(directory.read("out/b.tif"), direct_result(directory.file("b.png"), "0.5"));
}

// A file that takes too long is stopped at the limit; one that ends the tool
// without a word is still named, with the signal.
TEST(Batch, TimeLimitAndCrashesFailTheirFileOnly) {
  const ScratchDirectory directory;
  const std::string stand_in = write_stand_in(directory);
  for (const char* name : {"slow one.png", "crash.png", "quick.png"})
    save_image(4, 4, 8, 3, FIF_PNG, directory.file(name));
  const BatchRun run =
      run_batch(directory, {"-t", "1", "2", "out", "slow one.png", "crash.png", "quick.png"}, stand_in);
  EXPECT_EQ(run.status, 1);
  std::set<std::string> failures;
  for (const auto& line : lines_of(run.err)) failures.insert(line);
  EXPECT_EQ(failures, (std::set<std::string>{"tezmor-batch: slow one.png: timed out after 1 s",
                                             "tezmor-batch: crash.png: tezmor was killed by SIGSEGV"}));
  EXPECT_EQ(entries(directory.file("out")), (std::set<std::string>{"quick.tif"}));
}

TEST(Batch, RunsSeveralFilesAtOnce) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: one file at a time is right";
  const ScratchDirectory directory;
  const std::string stand_in = write_stand_in(directory);
  for (const char* name : {"together 1.png", "together 2.png"}) save_image(4, 4, 8, 4, FIF_PNG, directory.file(name));
  const BatchRun run = run_batch(directory, {"1", "out", "together 1.png", "together 2.png"}, stand_in);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(entries(directory.file("out")), (std::set<std::string>{"together 1.tif", "together 2.tif"}));
}

TEST(Batch, UsageErrorsGiveStatus2AndTouchNothing) {
  const ScratchDirectory directory;
  save_image(4, 4, 8, 5, FIF_PNG, directory.file("a.png"));
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"2"},
                                             {"2", "out"},
                                             {"-t", "0", "2", "out", "a.png"},
                                             {"-t", "soon", "2", "out", "a.png"},
                                             {"-t", "1.5.2", "2", "out", "a.png"},
                                             {"-j", "4", "2", "out", "a.png"}}) {
    const BatchRun run = run_batch(directory, args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.err, "Usage : tezmor-batch [-t SECONDS] RATIO OUT_DIR FILE...\n") << testing::PrintToString(args);
    EXPECT_EQ(directory.names(), (std::set<std::string>{"a.png"}));
  }
  const BatchRun no_tool = run_batch(directory, {"2", "out", "a.png"}, directory.file("no-such-tezmor"));
  EXPECT_EQ(no_tool.status, 2);
  EXPECT_NE(no_tool.err.find("TEZMOR names no program"), std::string::npos) << no_tool.err;
  EXPECT_EQ(directory.names(), (std::set<std::string>{"a.png"}));
}

}  // namespace
