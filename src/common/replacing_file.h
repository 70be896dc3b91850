// The one way the savers of this system put a file in place: the content goes to a
// new temporary file beside the final name, and only a complete, checked and
// synced write is renamed onto it. The saver would otherwise open the final
// name in place, destroying an earlier file before the new one is complete,
// and following a planted link.
#pragma once

namespace tezmor::common {

// Writes the content into the temporary file's `descriptor` (open for reading
// and writing at offset 0), checking every write; true when it is all there.
// The descriptor stays the caller's: it is synced and closed afterwards.
using ContentWriter = bool (*)(int descriptor, void* context);

// How a replacement ended. not_a_file: the name is that of something other
// than a regular file or a symbolic link (a folder, a FIFO, a device, a
// socket), which is left as it was.
enum class Replacement { replaced, not_a_file, failed };

// Called once the content is written, synced and closed, just before the
// rename: false keeps the file from the name, as a failed write would.
using RenameGate = bool (*)(void* context);

// Creates the temporary file beside `name` (never following anything already
// there), has `write_content` fill it, syncs and closes it, asks `may_rename`
// (where there is one), renames it onto `name` and syncs the folder. A name of any length the system takes is
// served. The file gets the permission bits of the regular file it replaces,
// and its owner and group where this process may give them; a new file, or
// one put in place of a symbolic link (the link itself is replaced, never
// what it points to), gets mode 0666 less the umask. Until the rename, any of
// the signals that end the process removes the temporary file first (see
// set_signal_cleanup), in the process that made it only: a forked child
// ended by a signal leaves its parent's alone. On failure nothing is left
// behind, any earlier file of that name is untouched, and errno says why
// where the system gave a reason (EISDIR for a folder, ENOTSUP for the
// others of not_a_file). Saves on many threads at once each keep their own
// temporary file; no lock is taken, so a child forked while other threads
// save can save at once.
Replacement replace_file(const char* name, ContentWriter write_content, void* context, RenameGate may_rename = nullptr);

// Removes what replace_file left beside `name` in processes that were
// killed where no handler could run (SIGKILL, a lost machine): temporary
// files of `name` whose process is gone from this machine and whose lock no
// process holds, this user's own. Reads the whole folder: for a program that
// owns its folder's name, as the tool owns its filtered.tif.
void sweep_abandoned_temporaries(const char* name);

// Whether replace_file guards its temporary files against the signals that
// end the process, process-wide; on unless set off. Off, no handler is
// installed from then on, those installed earlier and still in place are put
// back to the default, and a temporary file stays where a signal ends the
// process, as any program's does.
void set_signal_cleanup(bool enabled);

}  // namespace tezmor::common
