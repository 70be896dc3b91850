// The streamed TIFF writer on arbitrary small bitmaps, resolutions, worker
// counts and classic size limits: the file is byte for byte the library's
// save whenever the limit holds it, and otherwise a BigTIFF file that reads
// back with the same pixels and resolution.
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "console.h"
#include "fuzz_input.h"
#include "imageio.h"
#include "test_support.h"
#include "tiff_writer.h"

using tezmor::driver::report_library_message;
using tezmor::engine::rows_producer;
using tezmor::imageio::bitmap_rows;
using tezmor::imageio::install_library_diagnostics;
using tezmor::imageio::picture_of_bitmap;
using tezmor::tiff::save_streamed;
using tezmor::tiff::SaveLimits;
using tezmor::tiff::SaveResult;
using tezmor::tiff::TiffPicture;

namespace {

// The folder of the run's files, in memory where the system has a memory
// file system, since every save is synced; removed when the run ends.
char scratch[64];

void remove_scratch_folder() {
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
}

std::string scratch_folder() {
  if (!scratch[0]) {
    std::strcpy(scratch, "/dev/shm/tiff-writer-fuzz-XXXXXX");
    if (!mkdtemp(scratch)) {
      std::strcpy(scratch, "/tmp/tiff-writer-fuzz-XXXXXX");
      if (!mkdtemp(scratch)) std::abort();
    }
    install_library_diagnostics(report_library_message);
    std::atexit(remove_scratch_folder);
  }
  return scratch;
}

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool same_pixels(FIBITMAP* a, FIBITMAP* b) {
  if (FreeImage_GetWidth(a) != FreeImage_GetWidth(b) || FreeImage_GetHeight(a) != FreeImage_GetHeight(b) ||
      FreeImage_GetBPP(a) != FreeImage_GetBPP(b))
    return false;
  const unsigned bytes = FreeImage_GetWidth(a) * FreeImage_GetBPP(a) / 8;
  for (unsigned row = 0; row < FreeImage_GetHeight(a); ++row)
    if (std::memcmp(FreeImage_GetScanLine(a, static_cast<int>(row)), FreeImage_GetScanLine(b, static_cast<int>(row)),
                    bytes) != 0)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string library_path = scratch_folder() + "/library.tif",
                    streamed_path = scratch_folder() + "/streamed.tif";
  FuzzInput input(data, size);
  // Up to 400 wide and 64 high: from one to many rows per strip, and several strips.
  const std::uint32_t width = input.size_up_to(400), height = input.size_up_to(64);
  const std::uint8_t mode = input.byte();
  const unsigned depth = mode & 1 ? 24 : 8;
  const bool min_is_white = depth == 8 && (mode & 2);
  const unsigned threads = 1 + (mode >> 2 & 3);
  const bool limited = mode & 16;
  const std::uint32_t dots_x = input.u32(), dots_y = input.u32();
  const std::uint32_t limit_cut = input.u32() & 0xFFFF;

  FIBITMAP* bitmap = FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(depth));
  if (!bitmap) return 0;
  if (depth == 8) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(min_is_white ? 255 - i : i);
  }
  FreeImage_SetDotsPerMeterX(bitmap, dots_x);
  FreeImage_SetDotsPerMeterY(bitmap, dots_y);
  // The rest of the input, repeated, so that short inputs still give runs the
  // codec can shorten as well as noise it cannot.
  const std::uint8_t* rest = input.rest();
  const std::size_t rest_size = input.rest_size();
  std::size_t at = 0;
  for (std::uint32_t row = 0; row < height; ++row) {
    BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(row));
    for (std::uint32_t b = 0; b < width * depth / 8; ++b) line[b] = rest_size ? rest[at++ % rest_size] : 0;
  }

  if (!FreeImage_Save(FIF_TIFF, bitmap, library_path.c_str(), 0)) std::abort();
  const std::string expected = contents(library_path);
  TiffPicture picture;
  if (!picture_of_bitmap(bitmap, &picture)) std::abort();
  // Without a limit of its own, the classic limit; else one around the
  // library's file size, at most 64 KiB short of it.
  SaveLimits limits;
  if (limited) limits.classic_limit = expected.size() + 16 - std::min<std::uint64_t>(limit_cut, expected.size());
  const std::uint64_t limit = limits.classic_limit;
  if (save_streamed(picture, streamed_path.c_str(), threads, rows_producer(bitmap_rows(bitmap)), {}, limits) !=
      SaveResult::written)
    std::abort();
  const std::string written = contents(streamed_path);
  if (limit >= expected.size()) {
    if (written != expected) std::abort();
  } else {
    if (written.compare(0, 4, "II\x2B\0", 4) != 0) std::abort();
    // Read back as the library reads its own file of the bitmap.
    FIBITMAP* back = FreeImage_Load(FIF_TIFF, streamed_path.c_str(), 0);
    FIBITMAP* reference = FreeImage_Load(FIF_TIFF, library_path.c_str(), 0);
    if (!back || !reference || !same_pixels(back, reference) ||
        FreeImage_GetDotsPerMeterX(back) != FreeImage_GetDotsPerMeterX(reference) ||
        FreeImage_GetDotsPerMeterY(back) != FreeImage_GetDotsPerMeterY(reference))
      std::abort();
    FreeImage_Unload(reference);
    FreeImage_Unload(back);
  }
  FreeImage_Unload(bitmap);
  return 0;
}
