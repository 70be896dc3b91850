#include "replacing_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <new>
#include <string>

namespace tezmor::common {

namespace {

// A temporary file's name within its folder: one component, never longer
// than any file system here takes.
constexpr std::size_t component_bytes = NAME_MAX + 1;

// The temporary files of the saves in progress, removed if a signal ends the
// process before their rename: a slot per save, so that saves on many
// threads at once each keep their own. A slot names its file by the folder's
// descriptor and the file's name in it, which fits a slot whatever the
// length of the whole path. Only async-signal-safe calls touch them from the
// handler, which reads a slot only while it is marked pending, after it is
// complete. A save that finds every slot taken goes on unguarded.
//
// A slot belongs to the process that claimed it: `owner` is 0 when free,
// -pid while process pid fills it in, and pid once its file is pending. A
// child forked while its parent saves holds copies of the parent's slots;
// they name the parent's files, which the child's handler must not remove
// and which the child may reuse as free.
constexpr int pending_slots = 64;
struct PendingFile {
  std::atomic<pid_t> owner{0};
  int folder = -1;
  char name[component_bytes];
};
PendingFile pending_files[pending_slots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "the handler reads the slots' owners");

std::atomic<bool> signal_cleanup{true};

// Gives a signal a plain handler, or back its default action.
void set_action(int signal_number, void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  sigaction(signal_number, &action, nullptr);
}

// C linkage, as a signal handler has; static, since a namespace does not
// scope a C name: the handler is no symbol of the library's.
extern "C" {
static void remove_pending_and_reraise(int signal_number) {
  const pid_t self = getpid();
  for (PendingFile& file : pending_files)
    if (file.owner.load() == self) unlinkat(file.folder, file.name, 0);
  // Only signals at their default action are guarded: putting the default
  // back and raising the signal again ends the process as it would have.
  set_action(signal_number, SIG_DFL);
  std::raise(signal_number);
}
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

// Whether a signal's action is a plain handler, `handler` (SIG_DFL for the
// default).
bool handled_by(const struct sigaction& action, void (*handler)(int)) {
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == handler;
}

// Calls act(signal, its action now) for every ending signal.
template <typename Act>
void for_each_ending_signal(Act act) {
  const sigset_t ending = ending_signal_set();
  for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
    if (sigismember(&ending, signal_number) != 1) continue;
    struct sigaction current {};
    sigaction(signal_number, nullptr, &current);
    act(signal_number, current);
  }
}

// Saves on other threads may guard at the same time, and with no lock: a
// lock held by another thread at a fork would stay held in the child. Two
// threads that both find a signal at its default both install the same
// handler.
void guard_against_signals() {
  for_each_ending_signal([](int signal_number, const struct sigaction& current) {
    // Only a signal left at its default, which ends the process, is guarded.
    // One the caller chose to ignore stays ignored (a write past a file size
    // limit then fails with EFBIG, which the content's checks catch); one
    // that the program hosting the save handles (a fuzzing engine's alarm, a
    // sanitizer's fault report) is its own, and may well return, so it must
    // not find the temporary file gone under a save that goes on; one
    // guarded by an earlier save is guarded already.
    if (handled_by(current, SIG_DFL)) set_action(signal_number, remove_pending_and_reraise);
  });
}

void unguard_signals() {
  for_each_ending_signal([](int signal_number, const struct sigaction& current) {
    if (handled_by(current, remove_pending_and_reraise)) set_action(signal_number, SIG_DFL);
  });
}

PendingFile* claim_slot(pid_t self) {
  for (PendingFile& file : pending_files) {
    pid_t seen = file.owner.load();
    const bool ours = seen == self || seen == -self;
    if (!ours && file.owner.compare_exchange_strong(seen, -self)) return &file;
  }
  return nullptr;
}

void release_slot(PendingFile* slot) {
  if (slot) slot->owner.store(0);
}

// The folder a name lies in, open for the calls relative to it: the
// temporary file is made, renamed and removed in that one folder, and the
// paths used are never longer than the caller's. A folder this process may
// search and write but not read is opened as a path only, which serves
// every call but its sync.
class Folder {
 public:
  explicit Folder(const char* path) : descriptor_(open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    syncable_ = descriptor_ >= 0;
    if (descriptor_ < 0 && errno == EACCES) descriptor_ = open(path, O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  ~Folder() {
    if (descriptor_ >= 0) close(descriptor_);
  }
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  int descriptor() const { return descriptor_; }
  // Makes the rename done in the folder last, as the file's own sync makes
  // its content last. The file is in place by then, so a folder that cannot
  // be synced fails no save: the earlier file is gone either way.
  void sync() const {
    if (syncable_) fsync(descriptor_);
  }

 private:
  int descriptor_;
  bool syncable_ = false;
};

// What stands at a name: nothing, a symbolic link (replaced, itself, like a
// missing file), a regular file (whose permission bits, owner and group the
// new one takes), or anything else, which is refused: a folder, a FIFO, a
// device, a socket, whose users would lose it to a regular file.
struct Occupant {
  enum { none, link, regular, refused, unknown } kind;
  int error = 0;  // refused: EISDIR or ENOTSUP; unknown: why it could not be looked at
  mode_t permissions = 0;
  uid_t owner = 0;
  gid_t group = 0;
};

Occupant occupant_of(int folder, const char* name) {
  struct stat status;
  if (fstatat(folder, name, &status, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? Occupant{Occupant::none} : Occupant{Occupant::unknown, errno};
  if (S_ISLNK(status.st_mode)) return {Occupant::link};
  if (S_ISREG(status.st_mode)) return {Occupant::regular, 0, status.st_mode & 0777, status.st_uid, status.st_gid};
  return {Occupant::refused, S_ISDIR(status.st_mode) ? EISDIR : ENOTSUP};
}

// Gives the file the replaced one's owner and group, or its group alone;
// false when this process may give neither (root may give both, a member of
// the file's group that group), and the file stays this process's.
bool give_owner_and_group(int descriptor, const Occupant& replaced) {
  return fchown(descriptor, replaced.owner, replaced.group) == 0 ||
         fchown(descriptor, static_cast<uid_t>(-1), replaced.group) == 0;
}

// The replaced file's owner and group where this process may give them,
// then its permission bits: a change of owner may clear mode bits, so it
// comes first.
void take_over_attributes(int descriptor, const Occupant& replaced) {
  if (replaced.kind != Occupant::regular) return;
  give_owner_and_group(descriptor, replaced);
  fchmod(descriptor, replaced.permissions);
}

// ".<name>.<pid>.<salt>", hidden beside the name; a long name is cut, at
// the start of a character, so that the whole stays one component.
void temporary_name(const char* name, unsigned long salt, char (&temporary)[component_bytes]) {
  constexpr std::size_t added_bytes = 1 + 1 + 10 + 1 + 6;  // the dots, the largest pid, the salt
  std::size_t kept = std::strlen(name);
  if (kept > NAME_MAX - added_bytes) {
    kept = NAME_MAX - added_bytes;
    while (kept > 0 && (static_cast<unsigned char>(name[kept]) & 0xC0) == 0x80) --kept;
  }
  std::snprintf(temporary, sizeof temporary, ".%.*s.%ld.%06lx", static_cast<int>(kept), name,
                static_cast<long>(getpid()), salt & 0xFFFFFFu);
}

// Creates a file of a name no other file has in `folder`, with `mode` less
// the umask; O_EXCL means nothing already there, link or file, is followed.
// The ending signals wait while the file comes into being, so a signal can
// never find it created but not yet marked for removal. `temporary`
// receives the name; `slot`, when there is one, holds a copy the handler
// reads.
int create_temporary(int folder, const char* name, mode_t mode, char (&temporary)[component_bytes], PendingFile* slot) {
  static std::atomic<unsigned> attempt{0};
  const sigset_t ending = ending_signal_set();
  sigset_t previous;
  int descriptor = -1;
  for (int tries = 0; tries < 100 && descriptor < 0; ++tries) {
    const unsigned long salt = static_cast<unsigned long>(std::time(nullptr)) * 2654435761u + ++attempt * 40503u;
    temporary_name(name, salt, temporary);
    if (slot) {
      slot->folder = folder;
      std::memcpy(slot->name, temporary, sizeof temporary);
    }
    pthread_sigmask(SIG_BLOCK, &ending, &previous);
    descriptor = openat(folder, temporary, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    const int open_error = errno;
    // Locked while it lives, so that a later save can tell a file that a
    // killed process left (see sweep_abandoned_temporaries).
    if (descriptor >= 0) flock(descriptor, LOCK_EX | LOCK_NB);
    if (descriptor >= 0 && slot) slot->owner.store(getpid());
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (descriptor < 0 && open_error != EEXIST) {
      errno = open_error;
      return -1;
    }
  }
  return descriptor;
}

struct Outcome {
  Replacement replacement;
  int error;
};

// Writes the content into a temporary file in `folder` and renames it onto
// `name` there.
// What a replacement writes, and who may stop it at the last step.
struct Content {
  ContentWriter write;
  RenameGate may_rename;
  void* context;
};

Outcome replace_in(const Folder& folder, const char* name, const Content& content) {
  const Occupant replaced = occupant_of(folder.descriptor(), name);
  if (replaced.kind == Occupant::refused) return {Replacement::not_a_file, replaced.error};
  if (replaced.kind == Occupant::unknown) return {Replacement::failed, replaced.error};

  const bool guarded = signal_cleanup.load();
  if (guarded) guard_against_signals();
  PendingFile* slot = guarded ? claim_slot(getpid()) : nullptr;
  char temporary[component_bytes];
  // A replaced file's permission bits from the start, so that a private
  // picture is never readable by others while it is written.
  const mode_t mode = replaced.kind == Occupant::regular ? replaced.permissions : 0666;
  const int descriptor = create_temporary(folder.descriptor(), name, mode, temporary, slot);
  if (descriptor < 0) {
    const int error = errno;
    release_slot(slot);
    return {Replacement::failed, error};
  }
  Outcome outcome{Replacement::replaced, 0};
  const auto fail = [&outcome](Replacement replacement, int error) {
    if (outcome.replacement == Replacement::replaced) outcome = {replacement, error};
  };
  if (!content.write(descriptor, content.context)) fail(Replacement::failed, errno);
  take_over_attributes(descriptor, replaced);
  // A file that is not all there is removed unsynced: syncing the hundreds
  // of megabytes a stopped save may have written would keep its caller
  // waiting for nothing.
  if (outcome.replacement == Replacement::replaced && fsync(descriptor) != 0) fail(Replacement::failed, errno);
  if (close(descriptor) != 0) fail(Replacement::failed, errno);
  if (outcome.replacement == Replacement::replaced && content.may_rename && !content.may_rename(content.context))
    fail(Replacement::failed, ECANCELED);
  // Looked at again just before the rename, which would replace whatever
  // came there meanwhile.
  if (outcome.replacement == Replacement::replaced) {
    const Occupant now = occupant_of(folder.descriptor(), name);
    if (now.kind == Occupant::refused) fail(Replacement::not_a_file, now.error);
  }
  if (outcome.replacement == Replacement::replaced &&
      renameat(folder.descriptor(), temporary, folder.descriptor(), name) != 0)
    fail(Replacement::failed, errno);
  if (outcome.replacement != Replacement::replaced) unlinkat(folder.descriptor(), temporary, 0);
  release_slot(slot);
  if (outcome.replacement == Replacement::replaced) folder.sync();
  return outcome;
}

Outcome replace_named(const char* name, const Content& content) {
  if (*name == '\0') return {Replacement::failed, ENOENT};
  const char* last_slash = std::strrchr(name, '/');
  const std::string folder_path = !last_slash          ? std::string(".")
                                  : last_slash == name ? std::string("/")
                                                       : std::string(name, last_slash);
  const Folder folder(folder_path.c_str());
  if (folder.descriptor() < 0) return {Replacement::failed, errno};
  const char* base = last_slash ? last_slash + 1 : name;
  // A name that ends in a slash names a folder.
  if (*base == '\0') return {Replacement::not_a_file, EISDIR};
  return replace_in(folder, base, content);
}

// Whether `entry` is a temporary file of `name` (".<name>.<pid>.<salt>")
// whose process is gone from this machine; its pid in *pid.
bool names_a_dead_writer(const char* entry, const char* name) {
  const std::size_t length = std::strlen(name);
  if (entry[0] != '.' || std::strncmp(entry + 1, name, length) != 0 || entry[1 + length] != '.') return false;
  char* end = nullptr;
  const long pid = std::strtol(entry + 2 + length, &end, 10);
  if (pid <= 0 || *end != '.' || std::strlen(end + 1) != 6 || std::strspn(end + 1, "0123456789abcdef") != 6)
    return false;
  return kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

}  // namespace

void sweep_abandoned_temporaries(const char* name) {
  const char* last_slash = std::strrchr(name, '/');
  const std::string folder_path = !last_slash          ? std::string(".")
                                  : last_slash == name ? std::string("/")
                                                       : std::string(name, last_slash);
  const char* base = last_slash ? last_slash + 1 : name;
  DIR* listing = opendir(folder_path.c_str());
  if (!listing) return;
  const int folder = dirfd(listing);
  while (const dirent* entry = readdir(listing)) {
    if (!names_a_dead_writer(entry->d_name, base)) continue;
    const int file = openat(folder, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file < 0) continue;
    struct stat status {};
    // Only this user's regular files, and only once no process holds them.
    if (fstat(file, &status) == 0 && S_ISREG(status.st_mode) && status.st_uid == geteuid() &&
        flock(file, LOCK_EX | LOCK_NB) == 0)
      unlinkat(folder, entry->d_name, 0);
    close(file);
  }
  closedir(listing);
}

Replacement replace_file(const char* name, ContentWriter write_content, void* context, RenameGate may_rename) {
  Outcome outcome{Replacement::failed, ENOMEM};
  try {
    outcome = replace_named(name, Content{write_content, may_rename, context});
  } catch (const std::bad_alloc&) {
  }
  if (outcome.replacement != Replacement::replaced) errno = outcome.error;
  return outcome.replacement;
}

void set_signal_cleanup(bool enabled) {
  signal_cleanup.store(enabled);
  if (!enabled) unguard_signals();
}

}  // namespace tezmor::common
