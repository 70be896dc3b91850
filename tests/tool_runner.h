// Runs the built tool as a separate process in a scratch directory, the way a
// user or a script does, and makes small image files through the library.
#pragma once

#include <FreeImage.h>
#include <sys/resource.h>
#include <sys/types.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;
Bitmap owned_bitmap(FIBITMAP* bitmap);

struct ToolRun {
  int status = -1;         // exit status, or -1 when a signal ended the run
  int signal_number = 0;   // the signal that ended it, or 0
  bool timed_out = false;  // still running after ToolLimits::time_limit_s, and killed
  std::string out, err;
};

// What a standard stream of a run is connected to.
enum class Stream {
  usual,        // standard input /dev/null; standard output and error captured into the ToolRun
  closed,       // not open at all
  full,         // /dev/full, where every write fails
  closed_pipe,  // a pipe whose reader has gone, where every write fails or raises SIGPIPE
  fed,          // standard input only: a pipe that another process fills with ToolLimits::input
};

struct ToolLimits {
  rlim_t file_size = RLIM_INFINITY;      // RLIMIT_FSIZE of the run, in bytes
  bool soft_file_size = false;           // file_size as the soft limit only, the hard one inherited
  rlim_t address_space = RLIM_INFINITY;  // RLIMIT_AS, left off when the tool is built with sanitizers
  // Further limits of the run, each as both its soft and its hard limit; unset ones are inherited.
  std::optional<rlim_t> core_size, open_files, processes;             // RLIMIT_CORE, RLIMIT_NOFILE, RLIMIT_NPROC
  Stream streams[3] = {Stream::usual, Stream::usual, Stream::usual};  // standard input, output, error
  std::string input;                                                  // what a fed standard input reads
  bool ignore_file_size_signal = false;
  bool as_nobody = false;            // run as user and group nobody (the test must be root), from a copy of
                                     // the tool in /tmp, since the build may lie where only its owner enters
  int send_signal_after_ms = 0;      // > 0: SIGTERM after this long
  int time_limit_s = 60;             // then SIGKILL, and the run counts as timed out
  std::vector<std::string> wrapper;  // a command that runs the tool, as valgrind does
};

// True when the tool was built with the sanitizers, which reserve more address
// space than any limit a test would set.
bool tool_is_sanitized();

// The address space this process has mapped, in bytes; 0 if unknown.
rlim_t mapped_bytes();

// How many threads this process has once the count settles at `expected`
// (a joined thread may still be listed for a moment), or after a few
// seconds of waiting for it to.
std::size_t threads_in_process(std::size_t expected);

// A fresh directory under /tmp (or `parent`), removed with everything in it
// at the end.
class ScratchDirectory {
 public:
  explicit ScratchDirectory(const std::string& parent = "/tmp");
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::set<std::string> names() const;  // the entries it holds
  void write(const std::string& name, const std::string& bytes) const;
  std::string read(const std::string& name) const;

 private:
  std::string path_;
};

// True when user nobody can run the copy of the tool that runs as nobody use
// (the built tool itself lies out of its reach in a checkout inside a
// directory that only its owner may enter).
bool nobody_can_run_the_tool();

// A process that opens `path` for writing (for a FIFO, that waits for a
// reader), writes `bytes` and ends.
pid_t start_writer(const std::string& path, const std::string& bytes);

// Ends a writer, killing it if it still waits; true when it wrote every byte.
bool finish_writer(pid_t writer);

// Something other than a regular file at a path, which a save must refuse
// and leave as it was: a folder, a FIFO that a reader waits to read, a
// socket, or a character device (a copy of /dev/null's; root only).
class NotAFile {
 public:
  enum Kind { folder, fifo, socket, device };
  static constexpr Kind kinds[] = {folder, fifo, socket, device};

  NotAFile(Kind kind, std::string path);
  ~NotAFile();
  NotAFile(const NotAFile&) = delete;
  NotAFile& operator=(const NotAFile&) = delete;

  bool made() const { return made_; }  // false where this user cannot make it
  const char* what() const;
  int refusal_errno() const;  // the errno of its refusal: EISDIR for a folder, ENOTSUP for the others

  // Whether it is still what was made, the same file of the same kind (an
  // empty folder; a FIFO whose reader still waits and reads nothing from
  // it, which this ends; a device of the same numbers); once only.
  bool untouched();

 private:
  Kind kind_;
  std::string path_;
  bool made_ = false;
  dev_t device_ = 0;
  ino_t inode_ = 0;
  pid_t reader_ = -1;
  int socket_ = -1;
};

// A scratch directory that is a file system of `bytes` of its own, mounted
// for the test (root only: see mounted()).
class SmallFileSystem {
 public:
  explicit SmallFileSystem(std::size_t bytes);
  ~SmallFileSystem();
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  bool mounted() const { return mounted_; }

  ScratchDirectory directory;

 private:
  bool mounted_ = false;
};

// A run of the tool started and not yet waited for.
struct ToolProcess {
  pid_t pid = -1;
  pid_t feeder = -1;  // the writer of a fed standard input
  std::string out_path, err_path;
  int time_limit_s = 60;
};

// Starts `tezmor args...` with the directory as its working directory.
ToolProcess start_tool(const ScratchDirectory& directory, const std::vector<std::string>& args,
                       const ToolLimits& limits = {});

// Waits for the run to end (killing it past its time limit) and collects it.
ToolRun finish_tool(const ToolProcess& process);

// start_tool, then finish_tool.
ToolRun run_tool(const ScratchDirectory& directory, const std::vector<std::string>& args,
                 const ToolLimits& limits = {});

// A bitmap of the given depth filled with a fixed pseudo-random pattern; 8-bit
// ones get a grey ramp palette.
Bitmap patterned_bitmap(unsigned width, unsigned height, unsigned depth, unsigned seed = 1);

// The pixel bytes of every scanline, without the padding at their ends.
std::vector<BYTE> pixel_bytes(FIBITMAP* bitmap);

// A bitmap's picture as callers of the C library hold it: rows top first,
// red, green, blue, `padding` spare bytes after each row.
struct CallerPicture {
  std::vector<std::uint8_t> bytes;
  std::size_t stride;
  unsigned width, height, channels;
};
CallerPicture caller_picture(FIBITMAP* bitmap, std::size_t padding = 0);
