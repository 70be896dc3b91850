// libtiff over client procedures, as both of its users here open it: the
// strip codec's scratch TIFF and the writer's output. Errors are noted in
// a flag of the caller's, warnings dropped, so that the process-wide
// handlers (which print) are never called from the engine.
#pragma once

#include <tiffio.h>

namespace tezmor::lzw {

struct LibtiffClientProcs {
  TIFFReadWriteProc read, write;
  TIFFSeekProc seek;
  TIFFCloseProc close;
  TIFFSizeProc size;
};

// TIFFClientOpenExt with `mode`, over `handle`; libtiff's errors set
// *error_seen. Null when libtiff refuses or memory runs out. The name only
// ever appears in the messages that *error_seen stands for.
TIFF* open_libtiff_client(const char* name, const char* mode, thandle_t handle, const LibtiffClientProcs& procs,
                          bool* error_seen);

}  // namespace tezmor::lzw
