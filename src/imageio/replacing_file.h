// The one way this folder's savers put a file in place: the content goes to a
// new temporary file beside the final name, and only a complete, checked and
// synced write is renamed onto it. The saver would otherwise open the final
// name in place, destroying an earlier file before the new one is complete,
// and following a planted link.
#pragma once

// Writes the content into the temporary file's `descriptor` (open for reading
// and writing at offset 0), checking every write; true when it is all there.
// The descriptor stays the caller's: it is synced and closed afterwards.
using ContentWriter = bool (*)(int descriptor, void* context);

// Creates the temporary file (mode 0666 less the umask, never following
// anything already there), has `write_content` fill it, syncs and closes it
// and renames it onto `name`. Until the rename, any of the signals that end a
// run removes the temporary file first. On failure nothing is left behind and
// any earlier file of that name is untouched. Saves on many threads at once
// each keep their own temporary file.
bool replace_file(const char* name, ContentWriter write_content, void* context);
