// The library's own TIFF save, put in place through replace_file.
#include <unistd.h>

#include <cstdio>

#include "replacing_file.h"
#include "test_support.h"

namespace tezmor::imageio {

namespace {

struct OutputStream {
  std::FILE* file;
  bool failed;
};

unsigned DLL_CALLCONV read_output(void* buffer, unsigned size, unsigned count, fi_handle handle) {
  auto* stream = static_cast<OutputStream*>(handle);
  return static_cast<unsigned>(std::fread(buffer, size, count, stream->file));
}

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

struct LibrarySave {
  FREE_IMAGE_FORMAT format;
  FIBITMAP* bitmap;
};

bool write_through_library(int descriptor, void* context) {
  const auto* save = static_cast<const LibrarySave*>(context);
  // The stream gets a descriptor of its own, so that closing it leaves the
  // temporary file's one open for the sync.
  const int own = dup(descriptor);
  std::FILE* file = own < 0 ? nullptr : fdopen(own, "w+b");
  if (!file) {
    if (own >= 0) close(own);
    return false;
  }
  OutputStream stream = {file, false};
  FreeImageIO io = {read_output, write_output, seek_output, tell_output};
  bool written = FreeImage_SaveToHandle(save->format, save->bitmap, &io, &stream, 0) && !stream.failed;
  written = std::fflush(file) == 0 && written;
  return std::fclose(file) == 0 && written;
}

}  // namespace

bool save_replacing(FIBITMAP* bitmap, const char* name) {
  LibrarySave save = {FreeImage_GetFIFFromFilename(output_file_name), bitmap};
  if (save.format == FIF_UNKNOWN) return false;
  return common::replace_file(name, write_through_library, &save) == common::Replacement::replaced;
}

}  // namespace tezmor::imageio
