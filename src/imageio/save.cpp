// Saving without ever losing a file: the TIFF goes to a new temporary file that
// only a complete, flushed and closed write renames onto the final name. The
// library would otherwise open the final name in place, destroying an earlier
// file before the new one is complete, and following a planted link.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "imageio.h"

namespace {

// `failed` is set by a short write or a refused seek and never cleared, so an early error still
// counts once the library has returned.
struct OutputStream {
  std::FILE* file;
  bool failed;
};

unsigned DLL_CALLCONV read_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* stream = static_cast<OutputStream*>(handle);
  return static_cast<unsigned>(std::fread(buffer, size, count, stream->file));
}

// The short count goes back to the library as well, but the save's result does not depend on the
// library heeding it.
unsigned DLL_CALLCONV write_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* stream = static_cast<OutputStream*>(handle);
  const std::size_t written = std::fwrite(buffer, size, count, stream->file);
  if (written != count) stream->failed = true;
  return static_cast<unsigned>(written);
}

int DLL_CALLCONV seek_output(fi_handle handle, long offset, int origin) {
  auto* stream = static_cast<OutputStream*>(handle);
  const int result = std::fseek(stream->file, offset, origin);
  if (result != 0) stream->failed = true;
  return result;
}

long DLL_CALLCONV tell_output(fi_handle handle) { return std::ftell(static_cast<OutputStream*>(handle)->file); }

// The temporary file of a save in progress, removed if a signal ends the run
// before the rename. Only async-signal-safe calls touch it from the handler.
char pending_path[256];
volatile std::sig_atomic_t pending = 0;

extern "C" void remove_pending_and_reraise(int signal_number) {
  if (pending) unlink(pending_path);
  std::signal(signal_number, SIG_DFL);
  std::raise(signal_number);
}

constexpr int ending_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGXFSZ};

void guard_against_signals() {
  for (int signal_number : ending_signals) {
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    // A signal the caller chose to ignore stays ignored (a write past a file
    // size limit then fails with EFBIG, which the checks below catch).
    if (current.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

void discard_temporary() {
  unlink(pending_path);
  pending = 0;
}

// Creates a file of a name no other file has, mode 0666 less the umask like
// any new file; O_EXCL means nothing already there, link or file, is followed.
// The ending signals wait while the file comes into being, so a signal can
// never find it created but not yet marked for removal.
std::FILE* create_temporary(const char* name) {
  static unsigned attempt = 0;
  sigset_t ending, previous;
  sigemptyset(&ending);
  for (int signal_number : ending_signals) sigaddset(&ending, signal_number);
  int descriptor = -1;
  for (int tries = 0; tries < 100 && descriptor < 0; ++tries) {
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) * 2654435761u + ++attempt * 40503u;
    std::snprintf(pending_path, sizeof pending_path, ".%s.%ld.%06lx", name, static_cast<long>(getpid()),
                  salt & 0xFFFFFFu);
    sigprocmask(SIG_BLOCK, &ending, &previous);
    descriptor = open(pending_path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int open_error = errno;
    if (descriptor >= 0) pending = 1;
    sigprocmask(SIG_SETMASK, &previous, nullptr);
    if (descriptor < 0 && open_error != EEXIST) return nullptr;
  }
  if (descriptor < 0) return nullptr;
  std::FILE* file = fdopen(descriptor, "w+b");
  if (!file) {
    close(descriptor);
    discard_temporary();
  }
  return file;
}

}  // namespace

bool save_replacing(FIBITMAP* bitmap, const char* name) {
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(output_file_name);
  if (format == FIF_UNKNOWN || std::strlen(name) > 200) return false;
  guard_against_signals();

  std::FILE* file = create_temporary(name);
  if (!file) return false;
  OutputStream stream = {file, false};
  FreeImageIO io = {read_output, write_output, seek_output, tell_output};
  bool written = FreeImage_SaveToHandle(format, bitmap, &io, &stream, 0) && !stream.failed;
  written = std::fflush(file) == 0 && written;
  written = fsync(fileno(file)) == 0 && written;
  written = std::fclose(file) == 0 && written;
  if (!written || std::rename(pending_path, name) != 0) {
    discard_temporary();
    return false;
  }
  pending = 0;
  return true;
}
