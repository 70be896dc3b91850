#include <fcntl.h>
#include <unistd.h>

#include "imageio.h"

namespace {

bool can_open_for_reading(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return false;
  close(descriptor);
  return true;
}

}  // namespace

FIBITMAP* load_image(const char* path, int flags) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  if (format == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(format)) {
    if (can_open_for_reading(path))
      say_not_readable(path);
    else
      say_not_found(path);
    return nullptr;
  }
  FIBITMAP* bitmap = FreeImage_Load(format, path, flags);
  if (!bitmap) say_not_found(path);
  return bitmap;
}
