#include "tool_runner.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "console.h"
#include "imageio.h"

using tezmor::driver::report_library_message;
using tezmor::imageio::install_library_diagnostics;

// The tests read TIFF files too; keep the codec's notes off their output.
static const bool diagnostics_installed = (install_library_diagnostics(report_library_message), true);

Bitmap owned_bitmap(FIBITMAP* bitmap) { return Bitmap(bitmap, FreeImage_Unload); }

ScratchDirectory::ScratchDirectory(const std::string& parent) {
  std::string pattern = parent + "/tezmor-test-XXXXXX";
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::set<std::string> ScratchDirectory::names() const {
  std::set<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) names.insert(entry.path().filename());
  return names;
}

void ScratchDirectory::write(const std::string& name, const std::string& bytes) const {
  std::ofstream(file(name), std::ios::binary) << bytes;
}

std::string ScratchDirectory::read(const std::string& name) const {
  std::ifstream in(file(name), std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

SmallFileSystem::SmallFileSystem(std::size_t bytes) {
  const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
  mounted_ = mount("tmpfs", directory.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
}

SmallFileSystem::~SmallFileSystem() {
  if (mounted_) umount(directory.path().c_str());
}

bool tool_is_sanitized() {
#if defined(TEZMOR_TOOL_SANITIZED)
  return true;
#else
  return false;
#endif
}

rlim_t mapped_bytes() {
  FILE* status = std::fopen("/proc/self/status", "r");
  if (!status) return 0;
  char line[256];
  rlim_t kilobytes = 0;
  while (std::fgets(line, sizeof line, status))
    if (std::sscanf(line, "VmSize: %lu kB", &kilobytes) == 1) break;
  std::fclose(status);
  return kilobytes * 1024;
}

std::size_t threads_in_process(std::size_t expected) {
  std::size_t count = 0;
  for (int attempt = 0; attempt < 300; ++attempt) {
    count = 0;
    for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
    if (count == expected) break;
    usleep(10000);
  }
  return count;
}

// A copy of the tool that every user can reach and run, made once per test
// program and removed with it.
static const std::string& tool_for_everyone() {
  static const ScratchDirectory folder;
  static const std::string copy = [] {
    const std::string path = folder.file("tezmor");
    std::filesystem::copy_file(TEZMOR_PATH, path);
    chmod(path.c_str(), 0755);
    chmod(folder.path().c_str(), 0755);
    return path;
  }();
  return copy;
}

namespace {

[[noreturn]] void write_and_exit(int descriptor, const std::string& bytes) {
  std::size_t done = 0;
  while (descriptor >= 0 && done < bytes.size()) {
    const ssize_t written = ::write(descriptor, bytes.data() + done, bytes.size() - done);
    if (written <= 0) break;
    done += static_cast<std::size_t>(written);
  }
  _exit(done == bytes.size() ? 0 : 1);
}

// Each standard stream of the run from its own descriptor above 2, opened
// before any stream is closed so that none can take a stream's number; -1
// for a closed one.
void connect_streams(const ToolLimits& limits, int fed, int out, int err) {
  int sources[3] = {-1, -1, -1};
  const int usual[3] = {open("/dev/null", O_RDONLY), out, err};
  for (int stream = 0; stream < 3; ++stream) {
    switch (limits.streams[stream]) {
      case Stream::usual: sources[stream] = usual[stream]; break;
      case Stream::closed: break;
      case Stream::full: sources[stream] = open("/dev/full", O_RDWR); break;
      case Stream::closed_pipe: {
        int ends[2];
        if (pipe(ends) != 0) _exit(125);
        close(ends[0]);
        sources[stream] = ends[1];
        break;
      }
      case Stream::fed: sources[stream] = fed; break;
    }
  }
  for (int stream = 0; stream < 3; ++stream) {
    if (sources[stream] >= 0)
      dup2(sources[stream], stream);
    else
      close(stream);
  }
  // Nothing of the test's own reaches the tool, which a limit on open files would show.
  close_range(3, ~0u, 0);
}

void set_limit(int resource, const std::optional<rlim_t>& value) {
  if (!value) return;
  const rlimit limit = {*value, *value};
  if (setrlimit(resource, &limit) != 0) _exit(124);
}

bool become_nobody() { return setgroups(0, nullptr) == 0 && setgid(65534) == 0 && setuid(65534) == 0; }

}  // namespace

bool nobody_can_run_the_tool() {
  const std::string& tool = tool_for_everyone();
  const pid_t child = fork();
  if (child == 0) _exit(become_nobody() && access(tool.c_str(), X_OK) == 0 ? 0 : 1);
  int status = 0;
  return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

pid_t start_writer(const std::string& path, const std::string& bytes) {
  const pid_t writer = fork();
  if (writer == 0) write_and_exit(open(path.c_str(), O_WRONLY), bytes);
  return writer;
}

bool finish_writer(pid_t writer) {
  if (writer <= 0) return false;
  int status = 0;
  if (waitpid(writer, &status, WNOHANG) == 0) {
    kill(writer, SIGKILL);
    waitpid(writer, &status, 0);
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

NotAFile::NotAFile(Kind kind, std::string path) : kind_(kind), path_(std::move(path)) {
  switch (kind_) {
    case folder: made_ = mkdir(path_.c_str(), 0755) == 0; break;
    case fifo:
      made_ = mkfifo(path_.c_str(), 0644) == 0;
      if (made_) {
        reader_ = fork();
        if (reader_ == 0) {
          const int input = open(path_.c_str(), O_RDONLY);
          char byte;
          _exit(input >= 0 && read(input, &byte, 1) == 0 ? 0 : 1);
        }
      }
      break;
    case socket: {
      sockaddr_un address{};
      address.sun_family = AF_UNIX;
      if (path_.size() >= sizeof address.sun_path) break;
      path_.copy(address.sun_path, path_.size());
      socket_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      made_ = socket_ >= 0 && bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
      break;
    }
    case device: made_ = geteuid() == 0 && mknod(path_.c_str(), S_IFCHR | 0666, makedev(1, 3)) == 0; break;
  }
  struct stat info {};
  if (made_ && lstat(path_.c_str(), &info) == 0) device_ = info.st_rdev, inode_ = info.st_ino;
}

NotAFile::~NotAFile() {
  if (reader_ > 0) finish_writer(reader_);
  if (socket_ >= 0) close(socket_);
}

const char* NotAFile::what() const {
  switch (kind_) {
    case folder: return "a folder";
    case fifo: return "a FIFO with a waiting reader";
    case socket: return "a socket";
    case device: return "a character device";
  }
  return "";
}

int NotAFile::refusal_errno() const { return kind_ == folder ? EISDIR : ENOTSUP; }

bool NotAFile::untouched() {
  struct stat info {};
  if (lstat(path_.c_str(), &info) != 0 || info.st_ino != inode_) return false;
  switch (kind_) {
    case folder: return S_ISDIR(info.st_mode) && std::filesystem::is_empty(path_);
    case socket: return S_ISSOCK(info.st_mode);
    case device: return S_ISCHR(info.st_mode) && info.st_rdev == device_;
    case fifo: {
      if (!S_ISFIFO(info.st_mode)) return false;
      // A writer that opens without waiting finds the reader (once it has
      // come to its open) and, closing, gives it the end of an empty stream.
      int output = -1;
      for (int tries = 0; tries < 10000 && output < 0; ++tries) {
        output = open(path_.c_str(), O_WRONLY | O_NONBLOCK);
        if (output < 0) usleep(1000);
      }
      if (output < 0) return false;
      close(output);
      int status = 0;
      const bool read_nothing =
          waitpid(reader_, &status, 0) == reader_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
      reader_ = -1;
      return read_nothing;
    }
  }
  return false;
}

ToolProcess start_tool(const ScratchDirectory& directory, const std::vector<std::string>& args,
                       const ToolLimits& limits) {
  const std::string tool = limits.as_nobody ? tool_for_everyone() : TEZMOR_PATH;
  // Each run gets files of its own beside the directory, so that runs at once
  // in one directory keep their output apart.
  static unsigned runs = 0;
  ToolProcess process;
  process.out_path = directory.path() + "-" + std::to_string(getpid()) + "-" + std::to_string(++runs) + ".out";
  process.err_path = process.out_path.substr(0, process.out_path.size() - 4) + ".err";
  process.time_limit_s = limits.time_limit_s;
  int fed[2] = {-1, -1};
  if (limits.streams[0] == Stream::fed) {
    if (pipe2(fed, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    process.feeder = fork();
    if (process.feeder == 0) {
      close(fed[0]);
      write_and_exit(fed[1], limits.input);
    }
  }
  process.pid = fork();
  if (process.pid == 0) {
    if (chdir(directory.path().c_str()) != 0) _exit(127);
    const int out = open(process.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(process.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    connect_streams(limits, fed[0], out, err);
    // A shell leaves SIGPIPE as the system sets it, whatever the test does.
    signal(SIGPIPE, SIG_DFL);
    if (limits.file_size != RLIM_INFINITY) {
      rlimit limit = {limits.file_size, limits.file_size};
      if (limits.soft_file_size) getrlimit(RLIMIT_FSIZE, &limit);
      limit.rlim_cur = limits.file_size;
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (limits.address_space != RLIM_INFINITY && !tool_is_sanitized()) {
      const rlimit limit = {limits.address_space, limits.address_space};
      setrlimit(RLIMIT_AS, &limit);
    }
    if (limits.ignore_file_size_signal) signal(SIGXFSZ, SIG_IGN);
    if (limits.as_nobody && !become_nobody()) _exit(126);
    // Only after the change of user: a process limit already exceeded there
    // would fail the exec, not the tool's fork.
    set_limit(RLIMIT_CORE, limits.core_size);
    set_limit(RLIMIT_NOFILE, limits.open_files);
    set_limit(RLIMIT_NPROC, limits.processes);
    std::vector<char*> argv;
    for (const auto& word : limits.wrapper) argv.push_back(const_cast<char*>(word.c_str()));
    argv.push_back(const_cast<char*>(tool.c_str()));
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  for (const int end : fed)
    if (end >= 0) close(end);
  if (limits.send_signal_after_ms > 0) {
    usleep(static_cast<useconds_t>(limits.send_signal_after_ms) * 1000);
    kill(process.pid, SIGTERM);
  }
  return process;
}

ToolRun finish_tool(const ToolProcess& process) {
  ToolRun run;
  int wait_status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(process.time_limit_s);
  while (waitpid(process.pid, &wait_status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      run.timed_out = true;
      kill(process.pid, SIGKILL);
      waitpid(process.pid, &wait_status, 0);
      break;
    }
    usleep(2000);
  }
  if (process.feeder > 0) finish_writer(process.feeder);
  if (WIFEXITED(wait_status)) run.status = WEXITSTATUS(wait_status);
  if (WIFSIGNALED(wait_status)) run.signal_number = WTERMSIG(wait_status);
  for (auto [path, text] : {std::pair{process.out_path, &run.out}, std::pair{process.err_path, &run.err}}) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    *text = bytes.str();
    std::remove(path.c_str());
  }
  return run;
}

ToolRun run_tool(const ScratchDirectory& directory, const std::vector<std::string>& args, const ToolLimits& limits) {
  return finish_tool(start_tool(directory, args, limits));
}

std::vector<BYTE> pixel_bytes(FIBITMAP* bitmap) {
  std::vector<BYTE> bytes;
  const unsigned row_bytes = FreeImage_GetLine(bitmap);
  for (unsigned r = 0; r < FreeImage_GetHeight(bitmap); ++r) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(r));
    bytes.insert(bytes.end(), line, line + row_bytes);
  }
  return bytes;
}

Bitmap patterned_bitmap(unsigned width, unsigned height, unsigned depth, unsigned seed) {
  Bitmap bitmap =
      owned_bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(depth)));
  if (depth == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (int i = 0; i < 256; ++i) palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
  }
  std::mt19937 random(seed);
  const unsigned bytes = (width * depth + 7) / 8;
  for (unsigned r = 0; r < height; ++r) {
    BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(r));
    for (unsigned b = 0; b < bytes; ++b) line[b] = static_cast<BYTE>(random());
  }
  return bitmap;
}

CallerPicture caller_picture(FIBITMAP* bitmap, std::size_t padding) {
  const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
  const unsigned channels = FreeImage_GetBPP(bitmap) / 8;
  CallerPicture picture{{}, std::size_t{width} * channels + padding, width, height, channels};
  picture.bytes.assign(picture.stride * height, 0xA5);  // padding the library must leave alone
  for (unsigned row = 0; row < height; ++row) {
    const BYTE* scanline = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - row));
    std::uint8_t* out = picture.bytes.data() + row * picture.stride;
    for (unsigned column = 0; column < width; ++column) {
      const BYTE* pixel = scanline + std::size_t{column} * channels;
      std::uint8_t* to = out + std::size_t{column} * channels;
      if (channels == 1) {
        to[0] = pixel[0];
      } else {
        to[0] = pixel[FI_RGBA_RED], to[1] = pixel[FI_RGBA_GREEN], to[2] = pixel[FI_RGBA_BLUE];
      }
    }
  }
  return picture;
}
