#include "replacing_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

// The temporary files of the saves in progress, removed if a signal ends the
// process before their rename: a slot per save, so that saves on many
// threads at once each keep their own. Only async-signal-safe calls touch
// them from the handler, which reads a slot's path only while it is marked
// pending, after the path is complete. A save that finds every slot taken
// goes on unguarded.
constexpr std::size_t path_bytes = 256;
constexpr int pending_slots = 64;
struct PendingFile {
  std::atomic<int> state{0};  // free, claimed (path being written), pending
  char path[path_bytes];
};
enum : int { slot_free, slot_claimed, slot_pending };
PendingFile pending_files[pending_slots];
static_assert(std::atomic<int>::is_always_lock_free, "the handler reads the slots' state");

// What each guarded signal did before the guard, its default: the handler
// puts it back before raising the signal again, so the run ends as it would
// have.
struct sigaction unguarded[NSIG];

extern "C" void remove_pending_and_reraise(int signal_number) {
  for (PendingFile& file : pending_files)
    if (file.state.load() == slot_pending) unlink(file.path);
  sigaction(signal_number, &unguarded[signal_number], nullptr);
  std::raise(signal_number);
}

// Every signal a handler can catch whose default action ends the process,
// the faults among them: a run ended by any of them (a CPU time limit, an
// alarm inherited from a supervising program, a crash in a codec) leaves no
// temporary file. The real-time signals, numbered only at run time, end it
// too.
constexpr int ending_signals[] = {SIGHUP,    SIGINT,  SIGQUIT, SIGILL,  SIGTRAP,   SIGABRT, SIGBUS,  SIGFPE,
                                  SIGUSR1,   SIGSEGV, SIGUSR2, SIGPIPE, SIGALRM,   SIGTERM, SIGXCPU, SIGXFSZ,
                                  SIGVTALRM, SIGPROF, SIGIO,   SIGSYS,  SIGSTKFLT, SIGPWR};

sigset_t ending_signal_set() {
  sigset_t set;
  sigemptyset(&set);
  for (int signal_number : ending_signals) sigaddset(&set, signal_number);
  for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) sigaddset(&set, signal_number);
  return set;
}

// Saves on other threads guard at the same time; one at a time looks at the
// handlers and sets them.
std::mutex guarding;

void guard_against_signals() {
  const std::lock_guard<std::mutex> lock(guarding);
  const sigset_t ending = ending_signal_set();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&ending, signal_number) != 1) continue;
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    // Only a signal left at its default, which ends the process, is guarded.
    // One the caller chose to ignore stays ignored (a write past a file size
    // limit then fails with EFBIG, which the content's checks catch); one
    // that the program hosting the save handles (a fuzzing engine's alarm, a
    // sanitizer's fault report) is its own, and may well return, so it must
    // not find the temporary file gone under a save that goes on; one
    // guarded by an earlier save is guarded already.
    if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
    unguarded[signal_number] = current;
    struct sigaction action {};
    action.sa_handler = remove_pending_and_reraise;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
  }
}

PendingFile* claim_slot() {
  for (PendingFile& file : pending_files) {
    int expected = slot_free;
    if (file.state.compare_exchange_strong(expected, slot_claimed)) return &file;
  }
  return nullptr;
}

void release_slot(PendingFile* slot) {
  if (slot) slot->state.store(slot_free);
}

// Creates a file of a name no other file has, mode 0666 less the umask like
// any new file; O_EXCL means nothing already there, link or file, is followed.
// The ending signals wait while the file comes into being, so a signal can
// never find it created but not yet marked for removal. `path` receives the
// name; `slot`, when there is one, holds a copy the handler reads.
int create_temporary(const char* name, char (&path)[path_bytes], PendingFile* slot) {
  static std::atomic<unsigned> attempt{0};
  const sigset_t ending = ending_signal_set();
  sigset_t previous;
  // Beside the final name, in its folder: a rename never crosses file systems.
  const char* last_slash = std::strrchr(name, '/');
  const std::size_t folder_length = last_slash ? static_cast<std::size_t>(last_slash - name) + 1 : 0;
  int descriptor = -1;
  for (int tries = 0; tries < 100 && descriptor < 0; ++tries) {
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) * 2654435761u + ++attempt * 40503u;
    std::snprintf(path, sizeof path, "%.*s.%s.%ld.%06lx", static_cast<int>(folder_length), name, name + folder_length,
                  static_cast<long>(getpid()), salt & 0xFFFFFFu);
    if (slot) std::memcpy(slot->path, path, sizeof path);
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    descriptor = open(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    const int open_error = errno;
    if (descriptor >= 0 && slot) slot->state.store(slot_pending);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (descriptor < 0 && open_error != EEXIST) return -1;
  }
  return descriptor;
}

}  // namespace

bool replace_file(const char* name, ContentWriter write_content, void* context) {
  if (std::strlen(name) > path_bytes - 40) return false;
  guard_against_signals();
  char path[path_bytes];
  PendingFile* slot = claim_slot();
  const int descriptor = create_temporary(name, path, slot);
  if (descriptor < 0) {
    release_slot(slot);
    return false;
  }
  bool written = write_content(descriptor, context);
  written = fsync(descriptor) == 0 && written;
  written = close(descriptor) == 0 && written;
  written = written && std::rename(path, name) == 0;
  if (!written) unlink(path);
  release_slot(slot);
  return written;
}
