// A host program in C++ with functions of its own named as the engine's
// internal ones are, linked with the static library: it must link, each
// side must call its own, and the library must work as ever. Exits 0 when
// all holds.
#include <tezmor/tezmor.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {
int host_calls = 0;
}

// Each counts its call, so that the test can tell whose function ran.
unsigned usable_processors() { return ++host_calls, 0; }
unsigned worker_limit(unsigned) { return ++host_calls, 0; }
void run_workers(unsigned, void (*)(void*, unsigned), void*) { ++host_calls; }
bool replace_file(const char*, bool (*)(int, void*), void*) { return ++host_calls, false; }
void set_signal_cleanup(bool) { ++host_calls; }
bool write_all(int, const std::uint8_t*, std::size_t, std::uint64_t) { return ++host_calls, false; }
struct OutputSize {
  std::uint32_t width, height;
};
OutputSize output_size(double, std::uint32_t, std::uint32_t) { return ++host_calls, OutputSize{1, 1}; }
struct StripPlan {
  int host_field;
};
StripPlan plan_strips() { return ++host_calls, StripPlan{7}; }

namespace {

int failures = 0;

void expect(bool holds, const char* what) {
  if (!holds) {
    std::fprintf(stderr, "FAIL: %s\n", what);
    ++failures;
  }
}

std::string contents(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace

int main() {
  const char* temporary = std::getenv("TMPDIR");
  std::string scratch = std::string(temporary && *temporary ? temporary : "/tmp") + "/tezmor-host-names.XXXXXX";
  if (!mkdtemp(scratch.data())) return 2;
  constexpr std::uint32_t width = 37, height = 29, channels = 3;
  std::vector<std::uint8_t> picture(std::size_t{width} * height * channels);
  for (std::size_t i = 0; i < picture.size(); ++i) picture[i] = static_cast<std::uint8_t>(i * 7 + i / 91);

  // On, as it is unless set off: the library's own switch, not the host's.
  tezmor_set_signal_cleanup(1);
  std::uint32_t out_width = 0, out_height = 0;
  expect(tezmor_output_size(width, height, 2.5, &out_width, &out_height) == TEZMOR_OK, "tezmor_output_size");
  expect(out_width == 92 && out_height == 72, "the library's output size");
  const std::size_t stride = std::size_t{out_width} * channels;
  std::vector<std::uint8_t> on_all(stride * out_height), on_one(stride * out_height);
  // 0 threads: as many as the process may use, by the library's own count.
  expect(tezmor_resample(picture.data(), width, height, width * channels, channels, on_all.data(), out_width,
                         out_height, stride, 0) == TEZMOR_OK,
         "tezmor_resample on every processor");
  expect(tezmor_resample(picture.data(), width, height, width * channels, channels, on_one.data(), out_width,
                         out_height, stride, 1) == TEZMOR_OK,
         "tezmor_resample on one thread");
  expect(on_all == on_one, "the same rows on any thread count");

  const std::string written = scratch + "/written.tif", streamed = scratch + "/streamed.tif";
  expect(tezmor_write_tiff(written.c_str(), on_all.data(), out_width, out_height, stride, channels, 0, 2835, 2835, 0) ==
             TEZMOR_OK,
         "tezmor_write_tiff");
  expect(tezmor_resample_to_tiff(streamed.c_str(), picture.data(), width, height, width * channels, channels, out_width,
                                 out_height, 0, 2835, 2835, 0) == TEZMOR_OK,
         "tezmor_resample_to_tiff");
  const std::string file = contents(written);
  expect(file.size() > 8 && file == contents(streamed), "one file written both ways");
  std::remove(written.c_str());
  std::remove(streamed.c_str());
  rmdir(scratch.c_str());
  expect(host_calls == 0, "the library called none of the host's functions");

  expect(usable_processors() == 0 && output_size(2, 3, 4).width == 1 && plan_strips().host_field == 7 &&
             !replace_file(nullptr, nullptr, nullptr),
         "the host's own functions");
  expect(host_calls == 4, "the host calls its own functions");
  if (failures == 0) std::puts("A host's own functions and the library's live side by side.");
  return failures == 0 ? 0 : 1;
}
