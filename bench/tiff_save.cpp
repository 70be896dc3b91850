// The TIFF save alone: the library's save against the streamed writer on N
// workers, for one picture loaded from `input` (in colour, or turned grey).
// Prints the median wall-clock time of the runs and how far the saves raised
// the process's peak resident memory above what it held before them:
//   build/bench/make_bench_image in.png 8000 6000
//   for w in library 1 2 15; do build/bench/tiff_save in.png colour $w; done
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "console.h"
#include "imageio.h"
#include "test_support.h"

using tezmor::driver::report_library_message;
using tezmor::imageio::install_library_diagnostics;
using tezmor::imageio::save_bitmap_streamed;
using tezmor::imageio::save_replacing;

namespace {

// A field of /proc/self/status, in KiB.
long status_kib(const char* field) {
  std::FILE* status = std::fopen("/proc/self/status", "r");
  char line[256];
  long kib = -1;
  while (status && std::fgets(line, sizeof line, status))
    if (std::strncmp(line, field, std::strlen(field)) == 0) kib = std::atol(line + std::strlen(field));
  if (status) std::fclose(status);
  return kib;
}

// Starts the peak resident memory afresh from the current one, so that
// loading and converting the picture do not hide the save's own peak.
void reset_peak() {
  std::FILE* clear = std::fopen("/proc/self/clear_refs", "w");
  if (clear) std::fputs("5", clear), std::fclose(clear);
}

}  // namespace

int main(int argc, char** argv) {
  install_library_diagnostics(report_library_message);
  if (argc < 4 || argc > 5 || (std::strcmp(argv[2], "colour") != 0 && std::strcmp(argv[2], "grey") != 0)) {
    std::fputs("Usage : tiff_save <input_file> colour|grey library|<threads> [runs]\n", stdout);
    return 2;
  }
  const bool library = std::strcmp(argv[3], "library") == 0;
  const unsigned threads = library ? 0 : static_cast<unsigned>(std::atoi(argv[3]));
  const int runs = argc == 5 ? std::atoi(argv[4]) : 5;
  FIBITMAP* picture = FreeImage_Load(FreeImage_GetFileType(argv[1], 0), argv[1], 0);
  if (picture && std::strcmp(argv[2], "grey") == 0) {
    FIBITMAP* grey = FreeImage_ConvertToGreyscale(picture);
    FreeImage_Unload(picture);
    picture = grey;
  }
  if (!picture || (!library && threads == 0) || runs < 1) return 1;

  reset_peak();
  const long loaded_kib = status_kib("VmRSS:");
  std::vector<double> seconds;
  for (int run = 0; run < runs; ++run) {
    const auto start = std::chrono::steady_clock::now();
    const bool saved =
        library ? save_replacing(picture, "bench.tif") : save_bitmap_streamed(picture, "bench.tif", threads);
    seconds.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!saved) return 1;
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("%ux%u %s, %s%s: median %.1f ms over %d runs, peak memory +%.1f MiB\n", FreeImage_GetWidth(picture),
              FreeImage_GetHeight(picture), argv[2], library ? "library save" : argv[3],
              library ? "" : (threads == 1 ? " thread" : " threads"), seconds[seconds.size() / 2] * 1000, runs,
              (status_kib("VmHWM:") - loaded_kib) / 1024.0);
  std::remove("bench.tif");
  FreeImage_Unload(picture);
  return 0;
}
