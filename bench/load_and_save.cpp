// The tool's run without its resampling, for scripts/bench-whole-run to
// compare the tool against: loads the input through the tool's own loading,
// allocates an output of the size the ratio gives, fills it with pixels read
// from a raw file, and saves it through the tool's own saving. The raw file
// holds the tool's own result (written beforehand with --dump), so that both
// runs compress and write the very same picture and differ only in how its
// pixels come to be: computed by the tool, read from the page cache here.
//   build/bench/load_and_save --dump <tiff_file> <pixels_file>
//   build/bench/load_and_save <input_file> <ratio> <pixels_file>    writes filtered.tif
//   build/bench/load_and_save --load-only <input_file>    the loading alone
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>

#include "driver.h"
#include "imageio.h"
#include "test_support.h"

using tezmor::driver::parse_ratio;
using tezmor::driver::report_library_message;
using tezmor::driver::say_if_not_loaded;
using tezmor::imageio::install_library_diagnostics;
using tezmor::imageio::load_image;
using tezmor::imageio::LoadResult;
using tezmor::imageio::output_file_name;
using tezmor::imageio::release_image;
using tezmor::imageio::save_replacing;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::SizeCheck;

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;
using LoadedBitmap = std::unique_ptr<FIBITMAP, decltype(&release_image)>;
using File = std::unique_ptr<std::FILE, decltype(&std::fclose)>;

std::size_t scanline_bytes(FIBITMAP* bitmap) {
  return std::size_t{FreeImage_GetWidth(bitmap)} * (FreeImage_GetBPP(bitmap) / 8);
}

bool dump_pixels(const char* tiff_path, const char* pixels_path) {
  Bitmap picture(FreeImage_Load(FIF_TIFF, tiff_path, 0), FreeImage_Unload);
  File pixels(std::fopen(pixels_path, "wb"), std::fclose);
  if (!picture || !pixels) return false;
  for (unsigned r = 0; r < FreeImage_GetHeight(picture.get()); ++r)
    if (std::fwrite(FreeImage_GetScanLine(picture.get(), static_cast<int>(r)), 1, scanline_bytes(picture.get()),
                    pixels.get()) != scanline_bytes(picture.get()))
      return false;
  return true;
}

bool read_pixels(FIBITMAP* output, const char* pixels_path) {
  File pixels(std::fopen(pixels_path, "rb"), std::fclose);
  if (!pixels) return false;
  for (unsigned r = 0; r < FreeImage_GetHeight(output); ++r)
    if (std::fread(FreeImage_GetScanLine(output, static_cast<int>(r)), 1, scanline_bytes(output), pixels.get()) !=
        scanline_bytes(output))
      return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  install_library_diagnostics(report_library_message);
  if (argc == 4 && std::strcmp(argv[1], "--dump") == 0) return dump_pixels(argv[2], argv[3]) ? 0 : 1;
  if (argc == 3 && std::strcmp(argv[1], "--load-only") == 0) {
    const LoadResult loaded = load_image(argv[2], 0);
    LoadedBitmap source(loaded.bitmap, release_image);
    return say_if_not_loaded(loaded, argv[2]) ? 1 : 0;
  }
  if (argc != 4) {
    std::fputs(
        "Usage : load_and_save <input_file> <ratio> <pixels_file>\n"
        "        load_and_save --dump <tiff_file> <pixels_file>\n"
        "        load_and_save --load-only <input_file>\n",
        stdout);
    return 2;
  }
  const LoadResult loaded = load_image(argv[1], 0);
  LoadedBitmap source(loaded.bitmap, release_image);
  if (say_if_not_loaded(loaded, argv[1])) return 1;
  const OutputSize size =
      output_size(parse_ratio(argv[2]), FreeImage_GetWidth(source.get()), FreeImage_GetHeight(source.get()));
  if (size.check != SizeCheck::fits) return 1;
  Bitmap output(FreeImage_Allocate(static_cast<int>(size.width), static_cast<int>(size.height),
                                   static_cast<int>(FreeImage_GetBPP(source.get()))),
                FreeImage_Unload);
  if (!output || !read_pixels(output.get(), argv[3])) return 1;
  source.reset();
  return save_replacing(output.get(), output_file_name) ? 0 : 1;
}
