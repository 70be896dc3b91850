// The replacing file under the faults that every saver of the system meets:
// a disk that fills, many saves of one name at once, a signal while the
// content is written. Whatever happens, the name holds the earlier file,
// untouched, or one whole new content, and no temporary file stays. The
// writer, the library and the tool all put their files in place through it;
// their own tests keep only what is theirs (the tool's line and status).
#include "replacing_file.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tool_runner.h"

using tezmor::common::replace_file;
using tezmor::common::Replacement;

namespace {

const char earlier[] = "earlier content";

// Content written in pieces, as a saver writes its strips; `pause_us`
// between them holds the temporary file in place for a while.
struct Content {
  std::string bytes;
  unsigned pause_us = 0;
  const ScratchDirectory* directory = nullptr;  // where a last step looks
};

bool write_content(int descriptor, void* context) {
  const auto& content = *static_cast<const Content*>(context);
  constexpr std::size_t piece = 64 * 1024;
  for (std::size_t at = 0; at < content.bytes.size(); at += piece) {
    const std::size_t count = std::min(piece, content.bytes.size() - at);
    if (write(descriptor, content.bytes.data() + at, count) != static_cast<ssize_t>(count)) return false;
    if (content.pause_us) usleep(content.pause_us);
  }
  return true;
}

std::string content_of(unsigned seed, std::size_t bytes) {
  std::string text(bytes, '\0');
  for (std::size_t i = 0; i < bytes; ++i) text[i] = static_cast<char>((i * 131 + seed * 7919 + i / 251) & 0xFF);
  return text;
}

// A child that replaces `name` with `content` and ends with 0 when it did.
pid_t start_replacing(const std::string& name, const Content& content) {
  const pid_t child = fork();
  if (child == 0)
    _exit(replace_file(name.c_str(), write_content, const_cast<Content*>(&content)) == Replacement::replaced ? 0 : 1);
  return child;
}

int finish(pid_t child) {
  int status = 0;
  waitpid(child, &status, 0);
  return status;
}

bool saving(const ScratchDirectory& directory, const std::string& name) {
  for (const std::string& entry : directory.names())
    if (entry.rfind("." + name + ".", 0) == 0) return true;
  return false;
}

// Each fault ends with the directory holding only `name`: the earlier
// content, or exactly one of the contents written.
struct Outcome {
  std::string kept;
  std::set<std::string> names;
};

Outcome full_disk(const ScratchDirectory&, std::vector<std::string>& written) {
  SmallFileSystem small(256 * 1024);
  if (!small.mounted()) return {"skipped", {}};
  small.directory.write("out.tif", earlier);
  // Some 700 kB: the disk fills in the middle of the content.
  Content content{content_of(1, 700 * 1024)};
  written.push_back(content.bytes);
  EXPECT_EQ(replace_file(small.directory.file("out.tif").c_str(), write_content, &content), Replacement::failed);
  return {small.directory.read("out.tif"), small.directory.names()};
}

Outcome twelve_at_once(const ScratchDirectory& directory, std::vector<std::string>& written) {
  directory.write("out.tif", earlier);
  std::vector<Content> contents;
  for (unsigned i = 0; i < 12; ++i) contents.push_back({content_of(i, 300 * 1024 + i * 1000), 200});
  std::vector<pid_t> children;
  for (const Content& content : contents) children.push_back(start_replacing(directory.file("out.tif"), content));
  for (const pid_t child : children) {
    const int status = finish(child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  for (const Content& content : contents) written.push_back(content.bytes);
  written.push_back("no earlier content: one of the twelve must win");
  return {directory.read("out.tif"), directory.names()};
}

// Every signal that ends a process by default and can be caught: a
// Ctrl-C, a CPU time limit, an alarm inherited from a supervisor, a batch
// system's own signals, an abort. Sent the moment the temporary file
// appears; a save that wins the race leaves its whole content.
Outcome signal_during(const ScratchDirectory& directory, std::vector<std::string>& written) {
  const Content content{content_of(99, 2 * 1024 * 1024), 2000};
  written.push_back(content.bytes);
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGALRM, SIGVTALRM, SIGPROF, SIGUSR1, SIGUSR2,
                                  SIGXCPU, SIGABRT, SIGRTMIN, SIGRTMAX}) {
    directory.write("out.tif", earlier);
    const pid_t child = start_replacing(directory.file("out.tif"), content);
    bool caught = false;
    for (int polls = 0; polls < 200000 && !caught; ++polls) {
      caught = saving(directory, "out.tif");
      if (!caught) usleep(100);
    }
    if (caught) kill(child, signal_number);
    const int status = finish(child);
    EXPECT_TRUE(caught) << "no save to catch with " << strsignal(signal_number);
    EXPECT_EQ(directory.names(), std::set<std::string>{"out.tif"}) << strsignal(signal_number);
    if (WIFSIGNALED(status)) {
      EXPECT_EQ(WTERMSIG(status), signal_number);
      EXPECT_EQ(directory.read("out.tif"), earlier) << strsignal(signal_number);
    } else {
      EXPECT_TRUE(directory.read("out.tif") == content.bytes) << strsignal(signal_number);
    }
  }
  return {directory.read("out.tif"), directory.names()};
}

// The caller's last word, asked once the content is whole beside the name:
// a no keeps the earlier file, as a failed write does.
bool whole_beside_and_refused(void* context) {
  const auto& content = *static_cast<const Content*>(context);
  bool whole = false;
  for (const std::string& entry : content.directory->names())
    whole = whole || (entry.rfind(".out.tif.", 0) == 0 && content.directory->read(entry) == content.bytes);
  EXPECT_TRUE(whole) << "asked before the content was whole";
  return false;
}

Outcome refused_at_the_last_step(const ScratchDirectory& directory, std::vector<std::string>& written) {
  directory.write("out.tif", earlier);
  Content content{content_of(5, 300 * 1024), 0, &directory};
  written.push_back(content.bytes);
  errno = 0;
  EXPECT_EQ(replace_file(directory.file("out.tif").c_str(), write_content, &content, whole_beside_and_refused),
            Replacement::failed);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(directory.read("out.tif"), earlier);
  return {directory.read("out.tif"), directory.names()};
}

TEST(ReplacingFile, UnderFaultsTheNameHoldsTheEarlierFileOrOneWholeContent) {
  // The children below may end by a signal whose default leaves a core.
  const rlimit no_core{0, 0};
  setrlimit(RLIMIT_CORE, &no_core);
  const struct {
    const char* fault;
    Outcome (*inflict)(const ScratchDirectory& directory, std::vector<std::string>& written);
  } faults[] = {
      {"a full disk", full_disk},
      {"twelve saves of one name at once", twelve_at_once},
      {"a signal during the save", signal_during},
      {"a no at the last step", refused_at_the_last_step},
  };
  for (const auto& c : faults) {
    const ScratchDirectory directory;
    std::vector<std::string> written;
    const Outcome outcome = c.inflict(directory, written);
    if (outcome.kept == "skipped") {
      std::printf("%s: skipped, no small file system can be mounted here (needs root)\n", c.fault);
      continue;
    }
    EXPECT_EQ(outcome.names, std::set<std::string>{"out.tif"}) << c.fault << ": a temporary file stayed";
    int matches = outcome.kept == earlier;
    for (const std::string& content : written) matches += outcome.kept == content;
    EXPECT_EQ(matches, 1) << c.fault << ": the name holds neither the earlier file nor one whole content";
  }
}

}  // namespace
