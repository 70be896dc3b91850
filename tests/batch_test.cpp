// tezmor-batch as a user runs it over a folder on this machine: one result
// per good file, named after it, the same bytes as tezmor gives on its own;
// one line per failing file; the time limit; several files at once; resuming
// an interrupted batch; the progress line on a terminal only. The batch runs
// as the program the build makes, with the real GNU parallel, and with a
// TMPDIR of its own that it must leave empty. Batches over other hosts, and
// the batch under faults, are in batch_hosts_test.sh and batch_faults_test.sh.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// A batch started from `directory`, with TEZMOR naming the tool and HOME in
// the directory, so that parallel's own files stay there; in a process group
// of its own, as a terminal's foreground job is. Its TMPDIR is a folder of
// its own.
struct BatchProcess {
  pid_t pid = -1;
  std::string out_path, err_path;
  std::shared_ptr<ScratchDirectory> temporary = std::make_shared<ScratchDirectory>();
};

BatchProcess start_batch(const ScratchDirectory& directory, const std::vector<std::string>& args,
                         const std::string& tezmor = TEZMOR_PATH, const std::string& path_first = "",
                         const std::string& meminfo = "") {
  BatchProcess batch;
  batch.out_path = directory.file(".batch-out");
  batch.err_path = directory.file(".batch-err");
  std::vector<std::string> argv = {BATCH_PATH};
  argv.insert(argv.end(), args.begin(), args.end());
  batch.pid = fork();
  if (batch.pid == 0) {
    setpgid(0, 0);
    const int in = open("/dev/null", O_RDONLY);
    const int out = open(batch.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open(batch.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || out < 0 || err < 0 || chdir(directory.path().c_str()) != 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    setenv("TEZMOR", tezmor.c_str(), 1);
    setenv("HOME", directory.path().c_str(), 1);
    setenv("TMPDIR", batch.temporary->path().c_str(), 1);
    if (!path_first.empty()) setenv("PATH", (path_first + ":" + getenv("PATH")).c_str(), 1);
    if (!meminfo.empty()) setenv("TEZMOR_BATCH_MEMINFO", meminfo.c_str(), 1);
    std::vector<char*> pointers;
    for (auto& arg : argv) pointers.push_back(arg.data());
    pointers.push_back(nullptr);
    execv(BATCH_PATH, pointers.data());
    _exit(127);
  }
  return batch;
}

// Waits for the batch, and kills it and everything it started (its process
// group) past two minutes. Within 10 s of its end, however it ended, its
// TMPDIR must be empty.
BatchRun finish_batch(const BatchProcess& batch) {
  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (waitpid(batch.pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the batch took over two minutes";
      kill(-batch.pid, SIGKILL);
      waitpid(batch.pid, &wait_status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  BatchRun run;
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  run.out = file_text(batch.out_path);
  run.err = file_text(batch.err_path);
  std::filesystem::remove(batch.out_path);
  std::filesystem::remove(batch.err_path);
  for (int tick = 0; tick < 100 && !batch.temporary->names().empty(); ++tick)
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(batch.temporary->names(), std::set<std::string>{}) << "left in TMPDIR";
  return run;
}

BatchRun run_batch(const ScratchDirectory& directory, const std::vector<std::string>& args,
                   const std::string& tezmor = TEZMOR_PATH) {
  return finish_batch(start_batch(directory, args, tezmor));
}

// The line of a batch that skips the files an earlier run of it did.
std::string skipped_line(size_t done, size_t files) {
  return "tezmor-batch: " + std::to_string(done) + " of " + std::to_string(files) +
         (done == 1 ? " files was done by an earlier run of this batch and is skipped\n"
                    : " files were done by an earlier run of this batch and are skipped\n");
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The results in an output folder. Beside them there may be only the
// batch's ledger: no lock file, no staging directory, no partial file.
std::set<std::string> results_in(const std::string& path) {
  std::set<std::string> names, hidden;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    const std::string name = entry.path().filename();
    (name[0] == '.' ? hidden : names).insert(name);
  }
  hidden.erase(".tezmor-batch.ledger");
  EXPECT_EQ(hidden, std::set<std::string>{});
  return names;
}

size_t results_arrived(const std::string& path) {
  size_t arrived = 0;
  if (std::filesystem::exists(path))
    for (const auto& entry : std::filesystem::directory_iterator(path))
      arrived += entry.path().extension() == ".tif" && entry.path().filename().string()[0] != '.';
  return arrived;
}

std::filesystem::file_time_type modified(const std::string& path) { return std::filesystem::last_write_time(path); }

// What the batch left of its local jobs' working directories in HOME.
std::set<std::string> left_in_home(const ScratchDirectory& directory) {
  std::set<std::string> names;
  const std::string path = directory.file(".parallel/tmp");
  if (std::filesystem::exists(path))
    for (const auto& entry : std::filesystem::directory_iterator(path))
      if (entry.path().filename() != "sshlogin") names.insert(entry.path().filename());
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
                "tezmor-batch: in/notes.txt: File \"in/notes.txt\" is not in an image format that can be read.",
                "tezmor-batch: in/alpha.png: Unsupported color mode.",
                "tezmor-batch: in/missing file.png: File \"in/missing file.png\" not found.",
                "tezmor-batch: in/image 12.bmp: another file already gives \"out dir/image 12.tif\"",
            }));
  EXPECT_EQ(lines_of(run.err).size(), 4u) << run.err;

  std::set<std::string> expected_results;
  for (const auto& name : good) {
    const std::string stem = name.substr(0, name.rfind('.') == std::string::npos ? name.size() : name.rfind('.'));
    expected_results.insert(stem + ".tif");
    EXPECT_EQ(directory.read("out dir/" + stem + ".tif"), direct_result(directory.file("in/" + name), "1.5")) << name;
  }
  EXPECT_EQ(results_in(directory.file("out dir")), expected_results);
  EXPECT_EQ(left_in_home(directory), std::set<std::string>{});
}

// One file under two spellings is one file.
TEST(Batch, AllGoodIsSilentWithStatus0AndReplacesEarlierResults) {
  const ScratchDirectory directory;
  save_image(5, 5, 8, 1, FIF_PNG, directory.file("a.png"));
  save_image(6, 3, 24, 2, FIF_PNG, directory.file("b.png"));
  std::filesystem::create_directory(directory.file("out"));
  directory.write("out/a.tif", "an earlier result");
  const BatchRun run = run_batch(directory, {"0.5", "out", "a.png", directory.file("b.png"), "./a.png"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out + run.err, "");
  EXPECT_EQ(directory.read("out/a.tif"), direct_result(directory.file("a.png"), "0.5"));
  EXPECT_EQ(directory.read("out/b.tif"), direct_result(directory.file("b.png"), "0.5"));
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"a.tif", "b.tif"}));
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
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"quick.tif"}));
}

TEST(Batch, RunsSeveralFilesAtOnce) {
  if (sysconf(_SC_NPROCESSORS_ONLN) < 2) GTEST_SKIP() << "one processor: one file at a time is right";
  const ScratchDirectory directory;
  const std::string stand_in = write_stand_in(directory);
  for (const char* name : {"together 1.png", "together 2.png"}) save_image(4, 4, 8, 4, FIF_PNG, directory.file(name));
  const BatchRun run = run_batch(directory, {"1", "out", "together 1.png", "together 2.png"}, stand_in);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"together 1.tif", "together 2.tif"}));
}

// The usage line, which --help begins with.
std::string usage_line(const ScratchDirectory& directory) {
  const std::string help = run_batch(directory, {"--help"}).out;
  return help.substr(0, help.find('\n') + 1);
}

// A command line that is not the batch's shape gets the usage line; an
// option is taken wherever it stands, before the operands or after them.
TEST(Batch, UsageErrorsGiveStatus2AndTouchNothing) {
  const ScratchDirectory directory;
  save_image(4, 4, 8, 5, FIF_PNG, directory.file("a.png"));
  const std::string usage = usage_line(directory);
  ASSERT_NE(usage.find("RATIO OUT_DIR"), std::string::npos) << usage;
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{},
                                             {"2"},
                                             {"2", "out"},
                                             {"-t", "0", "2", "out", "a.png"},
                                             {"-t", "soon", "2", "out", "a.png"},
                                             {"2", "out", "a.png", "-t", "1.5.2"},
                                             {"-S"},
                                             {"2", "out", "a.png", "--sshloginfile"},
                                             {"--no-such-option", "2", "out", "a.png"}}) {
    const BatchRun run = run_batch(directory, args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(run.err, usage) << testing::PrintToString(args);
    EXPECT_EQ(directory.names(), (std::set<std::string>{"a.png"}));
  }
  // A value that cannot be a number of files at once is named.
  for (const char* slots : {"0", "many"}) {
    const BatchRun run = run_batch(directory, {"-j", slots, "2", "out", "a.png"});
    EXPECT_EQ(run.status, 2) << slots;
    EXPECT_EQ(run.err, std::string("tezmor-batch: -j ") + slots +
                           ": the number of files at once must be a whole number of 1 or more\n");
  }
  const BatchRun no_tool = run_batch(directory, {"2", "out", "a.png"}, directory.file("no-such-tezmor"));
  EXPECT_EQ(no_tool.status, 2);
  EXPECT_NE(no_tool.err.find("TEZMOR names no program"), std::string::npos) << no_tool.err;
  const BatchRun no_hosts = run_batch(directory, {"--sshloginfile", "no hosts", "2", "out", "a.png"});
  EXPECT_EQ(no_hosts.status, 2);
  EXPECT_EQ(no_hosts.err, "tezmor-batch: cannot read the host list \"no hosts\": No such file or directory\n");
  EXPECT_EQ(directory.names(), (std::set<std::string>{"a.png"}));
}

// A stand-in for tezmor that notes each input it is given in "calls" beside
// itself and takes half a second over it; the inputs are PNG files, and
// whatever else the batch may give tezmor of its own is not counted.
std::string write_counting_stand_in(const ScratchDirectory& directory) {
  const std::string path = directory.file("counting");
  std::ofstream(path)
      << "#!/bin/sh\ncase $1 in *.png) echo \"$1\" >>\"$(dirname \"$0\")/calls\"; sleep 0.5 ;; esac\nexec "
      << shell_quoted(TEZMOR_PATH) << " \"$@\"\n";
  std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  return path;
}

size_t take_calls(const ScratchDirectory& directory) {
  const size_t calls = lines_of(file_text(directory.file("calls"))).size();
  std::filesystem::remove(directory.file("calls"));
  return calls;
}

// Ctrl-C in the middle of a batch, then the same command: only the files
// without a result run again, and the batch says how many it skipped. Every
// result that landed before Ctrl-C is counted and kept, never made again. A
// result removed since is made again; another ratio is another batch, whose
// results the first one does not pass off as its own.
TEST(Batch, SameCommandResumesAnInterruptedBatch) {
  const ScratchDirectory directory;
  const std::string stand_in = write_counting_stand_in(directory);
  std::vector<std::string> args = {"-j", "2", "0.5", "out"};
  for (unsigned i = 0; i < 8; ++i) {
    const std::string name = "page " + std::to_string(i) + ".png";
    save_image(6 + i, 5, i % 2 ? 24 : 8, i + 1, FIF_PNG, directory.file(name));
    args.push_back(name);
  }
  const BatchProcess batch = start_batch(directory, args, stand_in);
  for (int tick = 0; tick < 500 && results_arrived(directory.file("out")) < 2; ++tick)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(-batch.pid, SIGINT), 0);
  const BatchRun interrupted = finish_batch(batch);
  EXPECT_EQ(interrupted.status, 130) << interrupted.err;
  const std::set<std::string> kept = results_in(directory.file("out"));
  ASSERT_GE(kept.size(), 2u);
  ASSERT_LT(kept.size(), 8u) << "the batch ended before the interruption";
  EXPECT_EQ(interrupted.err, "tezmor-batch: interrupted with " + std::to_string(kept.size()) +
                                 " of 8 files done; the same command again does the rest\n");
  std::map<std::string, std::filesystem::file_time_type> times;
  for (const auto& name : kept) times[name] = modified(directory.file("out/" + name));
  take_calls(directory);

  const BatchRun resumed = run_batch(directory, args, stand_in);
  EXPECT_EQ(resumed.status, 0) << resumed.err;
  EXPECT_EQ(resumed.err, skipped_line(kept.size(), 8));
  EXPECT_EQ(take_calls(directory), 8 - kept.size());
  for (const auto& [name, time] : times) EXPECT_EQ(modified(directory.file("out/" + name)), time) << name;
  for (unsigned i = 0; i < 8; ++i) {
    const std::string stem = "page " + std::to_string(i);
    EXPECT_EQ(directory.read("out/" + stem + ".tif"), direct_result(directory.file(stem + ".png"), "0.5")) << stem;
  }

  std::filesystem::remove(directory.file("out/page 3.tif"));
  const BatchRun again = run_batch(directory, args, stand_in);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.err, skipped_line(7, 8));
  EXPECT_EQ(take_calls(directory), 1u);
  EXPECT_EQ(directory.read("out/page 3.tif"), direct_result(directory.file("page 3.png"), "0.5"));

  // 0.5, then 2 over the same folder, then 0.5 again: each run makes its own.
  for (const char* ratio : {"2", "0.5"}) {
    args[2] = ratio;
    const BatchRun other_ratio = run_batch(directory, args, stand_in);
    EXPECT_EQ(other_ratio.status, 0);
    EXPECT_EQ(other_ratio.err, "");
    EXPECT_EQ(take_calls(directory), 8u) << ratio;
    EXPECT_EQ(results_in(directory.file("out")).size(), 8u);
    EXPECT_EQ(directory.read("out/page 5.tif"), direct_result(directory.file("page 5.png"), ratio)) << ratio;
  }
}

// TERM and HUP to the batch end it like Ctrl-C, with their own statuses;
// whatever landed is counted and kept.
TEST(Batch, TermAndHupEndTheBatchWithTheirStatuses) {
  for (const auto& [signal_number, status] : std::vector<std::pair<int, int>>{{SIGTERM, 143}, {SIGHUP, 129}}) {
    const ScratchDirectory directory;
    const std::string stand_in = write_counting_stand_in(directory);
    std::vector<std::string> args = {"-j", "1", "0.5", "out"};
    for (const char* name : {"a.png", "b.png", "c.png", "d.png", "e.png"}) {
      save_image(5, 4, 8, 1, FIF_PNG, directory.file(name));
      args.push_back(name);
    }
    const BatchProcess batch = start_batch(directory, args, stand_in);
    for (int tick = 0; tick < 500 && results_arrived(directory.file("out")) < 1; ++tick)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(kill(batch.pid, signal_number), 0);
    const BatchRun run = finish_batch(batch);
    EXPECT_EQ(run.status, status) << run.err;
    const size_t kept = results_in(directory.file("out")).size();
    EXPECT_LT(kept, 5u);
    EXPECT_EQ(run.err, "tezmor-batch: interrupted with " + std::to_string(kept) +
                           " of 5 files done; the same command again does the rest\n");
  }
}

// A result counts as done only while its input and the result itself are
// what they were when it landed.
TEST(Batch, AnEditedInputOrResultIsDoneAgain) {
  const ScratchDirectory directory;
  const std::string stand_in = write_counting_stand_in(directory);
  for (const char* name : {"a.png", "b.png", "c.png"}) save_image(5, 4, 8, 1, FIF_PNG, directory.file(name));
  const std::vector<std::string> args = {"0.5", "out", "a.png", "b.png", "c.png"};
  ASSERT_EQ(run_batch(directory, args, stand_in).status, 0);
  take_calls(directory);
  save_image(7, 6, 24, 9, FIF_PNG, directory.file("b.png"));
  directory.write("out/c.tif", directory.read("out/c.tif") + "x");
  const BatchRun run = run_batch(directory, args, stand_in);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.err, skipped_line(1, 3));
  EXPECT_EQ(take_calls(directory), 2u);
  for (const char* stem : {"a", "b", "c"})
    EXPECT_EQ(directory.read(std::string("out/") + stem + ".tif"),
              direct_result(directory.file(std::string(stem) + ".png"), "0.5"))
        << stem;
}

// A folder of TIFF files scaled into itself: whichever way an input is
// named, a batch whose result would land on it is refused before anything.
TEST(Batch, ARunThatWouldReplaceAnInputIsRefused) {
  const ScratchDirectory directory;
  std::filesystem::create_directories(directory.file("s"));
  std::filesystem::create_directories(directory.file("elsewhere"));
  save_image(6, 4, 24, 3, FIF_TIFF, directory.file("s/a.tif"));
  std::filesystem::create_symlink(directory.file("s/a.tif"), directory.file("elsewhere/a.png"));
  std::filesystem::create_hard_link(directory.file("s/a.tif"), directory.file("elsewhere/a.bmp"));
  const std::string before = directory.read("s/a.tif");
  for (const std::vector<std::string>& spelling : std::vector<std::vector<std::string>>{
           {"s", "s/a.tif"},
           {"./s/", "./s/a.tif"},
           {directory.file("s"), directory.file("s/a.tif")},
           {"s", "elsewhere/a.png"},
           {"s", "elsewhere/a.bmp"},
       }) {
    const BatchRun run = run_batch(directory, {"0.5", spelling[0], spelling[1]});
    EXPECT_EQ(run.status, 2) << spelling[1];
    EXPECT_EQ(run.err, "tezmor-batch: " + spelling[1] + ": its result \"" + spelling[0] +
                           (spelling[0].back() == '/' ? "" : "/") + "a.tif\" would replace it\n");
    EXPECT_EQ(directory.read("s/a.tif"), before);
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(directory.file("s"))) entries += !entry.path().empty();
    EXPECT_EQ(entries, 1u) << "the batch made something in s";
  }
}

// While a batch writes into a folder, a second one is refused; the first
// ends as if alone.
TEST(Batch, ASecondBatchIntoTheSameFolderIsRefused) {
  const ScratchDirectory directory;
  const std::string stand_in = write_counting_stand_in(directory);
  for (const char* name : {"a.png", "b.png"}) save_image(5, 4, 8, 1, FIF_PNG, directory.file(name));
  const BatchProcess first = start_batch(directory, {"-j", "1", "0.5", "out", "a.png", "b.png"}, stand_in);
  for (int tick = 0; tick < 500 && !std::filesystem::exists(directory.file("calls")); ++tick)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const BatchRun second = run_batch(directory, {"0.25", "out", "a.png", "b.png"});
  EXPECT_EQ(second.status, 2);
  EXPECT_EQ(second.err, "tezmor-batch: another batch is writing in \"out\"\n");
  const BatchRun run = finish_batch(first);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(directory.read("out/b.tif"), direct_result(directory.file("b.png"), "0.5"));
}

// A batch killed outright leaves the folder to the next one, and nothing
// that the dead one's jobs made reaches the folder.
TEST(Batch, AKilledBatchLeavesTheFolderToTheNext) {
  const ScratchDirectory directory;
  const std::string stand_in = write_counting_stand_in(directory);
  for (const char* name : {"a.png", "b.png", "c.png"}) save_image(5, 4, 8, 2, FIF_PNG, directory.file(name));
  const BatchProcess killed = start_batch(directory, {"-j", "1", "0.25", "out", "a.png", "b.png", "c.png"}, stand_in);
  for (int tick = 0; tick < 500 && !std::filesystem::exists(directory.file("calls")); ++tick)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(kill(killed.pid, SIGKILL), 0);
  finish_batch(killed);
  const BatchRun next = run_batch(directory, {"0.5", "out", "a.png", "b.png", "c.png"});
  EXPECT_EQ(next.status, 0) << next.err;
  kill(-killed.pid, SIGKILL);  // whatever of the dead batch might still run
  std::this_thread::sleep_for(std::chrono::milliseconds(600));
  for (const char* stem : {"a", "b", "c"})
    EXPECT_EQ(directory.read(std::string("out/") + stem + ".tif"),
              direct_result(directory.file(std::string(stem) + ".png"), "0.5"))
        << stem;
  EXPECT_EQ(results_in(directory.file("out")).size(), 3u);
}

// What is wrong before a batch starts ends it with status 2 and one line
// that names the fault, and makes nothing: a ratio that every picture
// refuses (tezmor's own line says why), an output folder that cannot be
// made, a host list that GNU parallel would refuse.
TEST(Batch, SetupFailuresSayWhyAndMakeNothing) {
  const ScratchDirectory directory;
  save_image(4, 4, 8, 5, FIF_PNG, directory.file("a.png"));
  struct Case {
    std::vector<std::string> args;
    std::string words;  // of the line
  };
  for (const Case& c : std::vector<Case>{
           {{"x2", "out", "a.png"}, "Invalid ratio \"x2\": it must be a finite number greater than 0."},
           {{"1e300", "out", "a.png"},
            "Invalid ratio \"1e300\": the output would be over 2147483647 pixels wide or high."},
           {{"1e-400", "out", "a.png"}, "1e-400"},  // read as 0
           {{"-j", "many", "2", "out", "a.png"}, "-j many"},
           {{"2", "a.png/out", "a.png"}, "\"a.png/out\": Not a directory"},
           {{"-S", "x/alpha", "2", "out", "a.png"}, "x/alpha"},
           {{"-S", "2/alpha,,:", "2", "out", "a.png"}, ""},
       }) {
    const BatchRun run = run_batch(directory, c.args);
    EXPECT_EQ(run.status, 2) << testing::PrintToString(c.args);
    EXPECT_EQ(lines_of(run.err).size(), 1u) << run.err;
    EXPECT_EQ(run.err.rfind("tezmor-batch: ", 0), 0u) << run.err;
    EXPECT_NE(run.err.find(c.words), std::string::npos) << run.err;
    // GNU parallel, started while the batch is decided, keeps its own
    // folder in HOME; the batch makes nothing.
    std::set<std::string> names = directory.names();
    names.erase(".parallel");
    EXPECT_EQ(names, (std::set<std::string>{"a.png"}));
    std::filesystem::remove_all(directory.file("out"));  // so that the next case starts clean
  }
  // A ratio that empties only a small picture is that picture's failure.
  const BatchRun small = run_batch(directory, {"0.1", "out", "a.png"});
  EXPECT_EQ(small.status, 1);
  EXPECT_EQ(small.err, "tezmor-batch: a.png: Invalid ratio \"0.1\": the output would be 0 x 0 pixels.\n");
}

// Other hosts need tar and ssh here; on a machine that has every command
// but tar, a batch over hosts does not start.
TEST(Batch, HostsWithoutTarHereAreRefused) {
  const ScratchDirectory directory;
  save_image(4, 4, 8, 5, FIF_PNG, directory.file("a.png"));
  std::filesystem::create_directory(directory.file("bin"));
  for (const char* folder : {"/usr/local/bin", "/usr/bin", "/bin"})
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      const std::string link = directory.file("bin/" + entry.path().filename().string());
      if (entry.path().filename() != "tar" &&
          std::filesystem::symlink_status(link).type() == std::filesystem::file_type::not_found)
        std::filesystem::create_symlink(entry.path(), link);
    }
  const std::string command =
      "cd " + shell_quoted(directory.path()) + " && PATH=" + shell_quoted(directory.file("bin")) +
      " TEZMOR=" + shell_quoted(TEZMOR_PATH) + " " + shell_quoted(BATCH_PATH) + " -S alpha 2 out a.png 2>err";
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 2);
  const std::string err = directory.read("err");
  EXPECT_EQ(lines_of(err).size(), 1u) << err;
  EXPECT_NE(err.find("tar is not installed here"), std::string::npos) << err;
  EXPECT_FALSE(std::filesystem::exists(directory.file("out")));
}

// A name with a line end in it keeps its failure on one line, and the
// whole of tezmor's reason.
TEST(Batch, ANameWithALineEndGivesOneWholeLine) {
  const ScratchDirectory directory;
  directory.write("new\nline.png", "not an image\n");
  const BatchRun run = run_batch(directory, {"2", "out", "new\nline.png"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tezmor-batch: 'new'$'\\012''line.png': File \"new\\nline.png\" not found.\n");
}

// What users of batch runners expect: --help, --version (the build's), the
// list of files from a file or standard input (NUL-separated too), a dry
// run, options after the files and "--" before a name that starts with a
// dash.
TEST(Batch, HelpVersionListsAndDryRun) {
  const ScratchDirectory directory;
  for (const char* name : {"a.png", "b b.png", "c.png", "-n.png"})
    save_image(4, 4, 8, 5, FIF_PNG, directory.file(name));
  const BatchRun help = run_batch(directory, {"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("RATIO OUT_DIR"), std::string::npos) << help.out;
  const BatchRun version = run_batch(directory, {"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("tezmor-batch ") + PROJECT_VERSION + "\n");

  directory.write("list", std::string("a.png\0b b.png\0", 14));
  const BatchRun dry = run_batch(directory, {"--dry-run", "-0", "-a", "list", "1", "out", "c.png"});
  EXPECT_EQ(dry.status, 0);
  EXPECT_EQ(dry.out, "c.png: out/c.tif\na.png: out/a.tif\nb b.png: out/b b.tif\n");
  EXPECT_FALSE(std::filesystem::exists(directory.file("out")));
  const BatchRun listed = run_batch(directory, {"-0", "-a", "list", "1", "out"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"a.tif", "b b.tif"}));
  const std::string command = "cd " + shell_quoted(directory.path()) +
                              " && printf 'c.png\\n' | HOME=. TEZMOR=" + shell_quoted(TEZMOR_PATH) + " " +
                              shell_quoted(BATCH_PATH) + " -a - 1 out 2>&1";
  EXPECT_EQ(std::system(command.c_str()), 0);
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"a.tif", "b b.tif", "c.tif"}));
  const BatchRun dashed = run_batch(directory, {"1", "out", "c.png", "-j", "1", "--", "-n.png"});
  EXPECT_EQ(dashed.status, 0) << dashed.err;
  EXPECT_EQ(dashed.err, skipped_line(1, 2));
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"-n.tif", "a.tif", "b b.tif", "c.tif"}));
}

// A file that leaves too little memory free is stopped, tried once more,
// and fails with a line that says so. The batch reads the memory from the
// file that TEZMOR_BATCH_MEMINFO names; the stand-in makes it say that
// almost nothing is free while it runs.
TEST(Batch, AJobStoppedForMemoryFailsWithALineThatSaysSo) {
  const ScratchDirectory directory;
  const std::string meminfo = directory.file("meminfo");
  const std::string plenty = "MemTotal: 16777216 kB\nMemAvailable: 16000000 kB\n";
  directory.write("meminfo", plenty);
  std::ofstream(directory.file("hungry"))
      << "#!/bin/sh\n"
      << "case $1 in *.png) ;; *) exec " << shell_quoted(TEZMOR_PATH) << " \"$@\" ;; esac\n"
      << "printf 'MemTotal: 16777216 kB\\nMemAvailable: 1024 kB\\n' >" << shell_quoted(meminfo) << "\n"
      << "sleep 30 &\n"
      << "trap 'kill $!; printf \""
      << "MemTotal: 16777216 kB\\nMemAvailable: 16000000 kB\\n"
      << "\" >" << shell_quoted(meminfo) << "; exit 143' TERM\n"
      << "wait\n";
  std::filesystem::permissions(directory.file("hungry"), std::filesystem::perms::owner_all);
  save_image(4, 4, 8, 6, FIF_PNG, directory.file("big.png"));
  const BatchRun run =
      finish_batch(start_batch(directory, {"2", "out", "big.png"}, directory.file("hungry"), "", meminfo));
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "tezmor-batch: big.png: stopped for memory: less than 1024 MiB of memory was free\n");
  EXPECT_EQ(results_in(directory.file("out")), std::set<std::string>{});
}

// The progress line goes to a terminal, and only there: through a pipe the
// same batch writes nothing.
TEST(Batch, ShowsProgressOnATerminalOnly) {
  const ScratchDirectory directory;
  for (const char* name : {"a.png", "b.png", "c.png"}) save_image(5, 4, 8, 2, FIF_PNG, directory.file(name));
  const std::string command = "cd " + shell_quoted(directory.path()) + " && HOME=" + shell_quoted(directory.path()) +
                              " TEZMOR=" + shell_quoted(TEZMOR_PATH) + " " + shell_quoted(BATCH_PATH) +
                              " 1 out a.png b.png c.png";
  const std::string screen_file = directory.file("screen"), pipe_file = directory.file("pipe");
  const std::string on_terminal = "script -q -e -c " + shell_quoted(command + "; echo status $?") +
                                  " /dev/null </dev/null >" + shell_quoted(screen_file) + " 2>&1";
  ASSERT_EQ(std::system(on_terminal.c_str()), 0);
  const std::string screen = file_text(screen_file);
  EXPECT_NE(screen.find("\rtezmor-batch: 3/3 done, 0 failed"), std::string::npos) << screen;
  EXPECT_NE(screen.find("status 0"), std::string::npos) << screen;
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"a.tif", "b.tif", "c.tif"}));

  std::filesystem::remove_all(directory.file("out"));
  const std::string through_pipe = "(" + command + ") </dev/null 2>&1 | cat >" + shell_quoted(pipe_file);
  ASSERT_EQ(std::system(through_pipe.c_str()), 0);
  EXPECT_EQ(file_text(pipe_file), "");
  EXPECT_EQ(results_in(directory.file("out")), (std::set<std::string>{"a.tif", "b.tif", "c.tif"}));
}

}  // namespace
