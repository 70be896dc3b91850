// Malformed inputs, made here from files the library writes: cut short,
// with bytes changed, declaring sizes no memory holds, or known to crash the
// library's decoders. Whatever the input, the tool ends by itself with a line
// and status 1 or with a valid output, never by a signal, within bounded time
// and memory, and an interrupted run leaves no decoder behind.
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tool_runner.h"

namespace {

std::string encoded(FIBITMAP* bitmap, FREE_IMAGE_FORMAT format, int flags = 0) {
  FIMEMORY* memory = FreeImage_OpenMemory();
  EXPECT_TRUE(FreeImage_SaveToMemory(format, bitmap, memory, flags)) << FreeImage_GetFormatFromFIF(format);
  BYTE* data = nullptr;
  DWORD size = 0;
  FreeImage_AcquireMemory(memory, &data, &size);
  std::string bytes(reinterpret_cast<const char*>(data), size);
  FreeImage_CloseMemory(memory);
  return bytes;
}

// An 8-bit bitmap with a colour palette, so that every format keeps one.
Bitmap palettised_bitmap(unsigned width, unsigned height) {
  Bitmap bitmap = patterned_bitmap(width, height, 8, 5);
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
  for (int i = 0; i < 256; ++i)
    palette[i] = {static_cast<BYTE>(i), static_cast<BYTE>(255 - i), static_cast<BYTE>(i * 7), 0};
  return bitmap;
}

std::string cut(const std::string& bytes, std::size_t size) { return bytes.substr(0, std::min(size, bytes.size())); }

void put_le(std::string& bytes, std::size_t offset, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * i));
}

void put_be(std::string& bytes, std::size_t offset, std::uint32_t value, int count) {
  for (int i = 0; i < count; ++i) bytes[offset + i] = static_cast<char>(value >> (8 * (count - 1 - i)));
}

std::uint32_t crc32(const std::string& bytes, std::size_t offset, std::size_t count) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = offset; i < offset + count; ++i) {
    crc ^= static_cast<std::uint8_t>(bytes[i]);
    for (int bit = 0; bit < 8; ++bit) crc = crc >> 1 ^ (0xEDB88320u & (0u - (crc & 1)));
  }
  return ~crc;
}

// PNG: the IHDR chunk's width and height, with a CRC that matches them.
std::string png_declaring(std::uint32_t width, std::uint32_t height) {
  Bitmap tiny = patterned_bitmap(1, 1, 8);
  std::string png = encoded(tiny.get(), FIF_PNG);
  put_be(png, 16, width, 4);
  put_be(png, 20, height, 4);
  put_be(png, 29, crc32(png, 12, 17), 4);
  return png;
}

// A BMP that is only its 54-byte header.
std::string bmp_header_declaring(std::int32_t width, std::int32_t height, unsigned depth) {
  Bitmap tiny = patterned_bitmap(1, 1, depth);
  std::string bmp = cut(encoded(tiny.get(), FIF_BMP), 54);
  put_le(bmp, 18, static_cast<std::uint32_t>(width), 4);
  put_le(bmp, 22, static_cast<std::uint32_t>(height), 4);
  return bmp;
}

// A little-endian TIFF of one uncompressed 8-bit grey strip, written field by field.
std::string tiff_declaring(std::uint32_t width, std::uint32_t height) {
  const std::uint16_t tags[][2] = {{256, 4}, {257, 4}, {258, 3}, {259, 3}, {262, 3},
                                   {273, 4}, {277, 3}, {278, 4}, {279, 4}};
  const std::uint32_t values[] = {width, height, 8, 1, 1, 0, 1, height, width};
  const std::size_t entries = sizeof values / sizeof values[0];
  std::string tiff("II*\0\x08\0\0\0", 8);
  std::string ifd(2 + entries * 12 + 4, '\0');
  put_le(ifd, 0, entries, 2);
  for (std::size_t i = 0; i < entries; ++i) {
    put_le(ifd, 2 + i * 12, tags[i][0], 2);
    put_le(ifd, 4 + i * 12, tags[i][1], 2);
    put_le(ifd, 6 + i * 12, 1, 4);
    put_le(ifd, 10 + i * 12, tags[i][0] == 273 ? static_cast<std::uint32_t>(8 + ifd.size()) : values[i], 4);
  }
  return tiff + ifd + std::string(64, '\x55');
}

// A JPEG whose frame header declares the given size.
std::string jpeg_declaring(std::uint16_t width, std::uint16_t height) {
  Bitmap tiny = patterned_bitmap(16, 16, 8);
  std::string jpeg = encoded(tiny.get(), FIF_JPEG);
  const std::size_t frame = jpeg.find("\xFF\xC0");
  EXPECT_NE(frame, std::string::npos);
  put_be(jpeg, frame + 5, height, 2);
  put_be(jpeg, frame + 7, width, 2);
  return jpeg;
}

std::string noise(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

struct BadInput {
  std::string name;
  std::string bytes;
};

// Each format cut inside its header, inside its palette (or, for JPEG, its
// tables) and inside its pixel data.
std::vector<BadInput> truncated_files() {
  Bitmap colour = patterned_bitmap(64, 48, 24, 7);
  Bitmap indexed = palettised_bitmap(64, 48);
  const std::string png = encoded(indexed.get(), FIF_PNG), jpeg = encoded(colour.get(), FIF_JPEG);
  const std::string bmp8 = encoded(indexed.get(), FIF_BMP), bmp24 = encoded(colour.get(), FIF_BMP);
  const std::string gif = encoded(indexed.get(), FIF_GIF), tiff = encoded(indexed.get(), FIF_TIFF);
  const std::string tga = encoded(indexed.get(), FIF_TARGA);
  return {
      {"header.png", cut(png, 20)},
      {"palette.png", cut(png, png.find("PLTE") + 300)},
      {"pixels.png", cut(png, png.size() * 2 / 3)},
      {"header.jpg", cut(jpeg, 12)},
      {"tables.jpg", cut(jpeg, jpeg.find("\xFF\xC4") + 20)},
      {"pixels.jpg", cut(jpeg, jpeg.size() * 2 / 3)},
      {"header8.bmp", cut(bmp8, 30)},
      {"palette8.bmp", cut(bmp8, 54 + 500)},
      {"pixels8.bmp", cut(bmp8, bmp8.size() - 100)},
      {"header24.bmp", cut(bmp24, 30)},
      {"pixels24.bmp", cut(bmp24, bmp24.size() / 2)},
      {"header.gif", cut(gif, 8)},
      {"palette.gif", cut(gif, 13 + 300)},
      {"pixels.gif", cut(gif, gif.size() * 2 / 3)},
      {"header.tif", cut(tiff, 6)},
      {"pixels.tif", cut(tiff, tiff.size() / 2)},
      {"directory.tif", cut(tiff, tiff.size() - 50)},  // pixels whole, the directory and its palette cut
      {"header.tga", cut(tga, 10)},
      {"palette.tga", cut(tga, 18 + 300)},
      {"pixels.tga", cut(tga, tga.size() - 200)},
  };
}

std::vector<BadInput> damaged_files() {
  Bitmap colour = patterned_bitmap(16, 16, 24, 9);
  Bitmap indexed = palettised_bitmap(16, 16);
  std::string bad_crc = encoded(colour.get(), FIF_PNG);
  const std::size_t data = bad_crc.find("IDAT");
  const std::uint32_t data_length =
      static_cast<std::uint8_t>(bad_crc[data - 1]) | static_cast<std::uint8_t>(bad_crc[data - 2]) << 8;
  bad_crc[data + 4 + data_length] ^= 0x55;

  std::string colours_overflow = encoded(indexed.get(), FIF_BMP);
  put_le(colours_overflow, 46, 0xFFFFFFFFu, 4);  // biClrUsed
  std::string colours_over_256 = encoded(indexed.get(), FIF_BMP);
  put_le(colours_over_256, 46, 257, 4);
  std::string colour_map_overflow = encoded(indexed.get(), FIF_TARGA);
  put_le(colour_map_overflow, 5, 0xFFFF, 2);  // colour map length, far past the file

  return {
      {"empty.png", ""},
      {"empty", ""},
      {"noise.png", noise(4096, 1)},
      {"noise.jpg", noise(4096, 2)},
      {"noise", noise(65536, 3)},
      {"png-signature-then-noise.png", "\x89PNG\r\n\x1a\n" + noise(2048, 4)},
      {"bad-crc.png", bad_crc},
      {"colours-overflow.bmp", colours_overflow},
      {"colours-over-256.bmp", colours_over_256},
      {"colour-map-overflow.tga", colour_map_overflow},
  };
}

// Sizes no machine's memory holds, in files of a few dozen bytes. The JPEG
// frame cannot declare more than 65535 x 65535: 4 GB of grey, which a run
// under the test's address-space limit refuses, and which a sanitizer build
// (that cannot have the limit) would really decode, so it is left out there.
std::vector<BadInput> huge_declared_sizes() {
  std::vector<BadInput> inputs = {
      {"huge.png", png_declaring(1000000, 1000000)},
      {"huge.bmp", bmp_header_declaring(1000000, 1000000, 24)},
      {"huge-top-down.bmp", bmp_header_declaring(1000000, -1000000, 8)},
      {"huge.tif", tiff_declaring(1000000, 1000000)},
  };
  if (!tool_is_sanitized()) inputs.push_back({"huge.jpg", jpeg_declaring(65535, 65535)});
  return inputs;
}

// Files that kill the library's decoders (found by mutating files it writes).
std::vector<BadInput> decoder_crashers() {
  // TGA: an 18-byte header whose image-ID length (177) runs past the end of
  // a 22-byte run-length-encoded 2 x 2 file.
  const std::string tga("\xb1\x00\x0a\x00\x00\x00\x00\x00\x00\x00\x00\x00\x02\x00\x02\x00\x18\x00\x25\xeb\x8c\x07", 22);
  // PSD: a 4 x 4 RLE file whose first scanline claims 31 bytes for 4 pixels.
  Bitmap colour = patterned_bitmap(4, 4, 24);
  std::string psd = encoded(colour.get(), FIF_PSD);
  psd[113] = 0x1f;
  // ICO: a 16 x 16 icon whose bitmap header claims 22816 bits per pixel.
  Bitmap icon = patterned_bitmap(16, 16, 32);
  std::string ico = encoded(icon.get(), FIF_ICO);
  ico[37] = 0x59;
  return {{"crash.tga", tga}, {"crash.psd", psd}, {"crash.ico", ico}};
}

class BadInputs : public ::testing::Test {
 protected:
  // Bounded memory: every run, the decoder with it, under an address-space limit.
  ToolLimits limits() const {
    ToolLimits limits;
    limits.address_space = rlim_t{2} << 30;
    return limits;
  }

  ToolRun run_on(const BadInput& input) {
    directory.write(input.name, input.bytes);
    return run_tool(directory, {input.name, "0.5"}, limits());
  }

  // A line and status 1 with nothing written, or status 0 and a TIFF that
  // loads; never a signal, a hang or a stray file.
  void expect_handled(const BadInput& input, const ToolRun& run) {
    EXPECT_FALSE(run.timed_out) << input.name;
    EXPECT_EQ(run.signal_number, 0) << input.name;
    EXPECT_EQ(run.err, "") << input.name;
    if (run.status == 0) {
      Bitmap output = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), 0));
      EXPECT_TRUE(output) << input.name << " gave an output that does not load";
    } else {
      EXPECT_EQ(run.status, 1) << input.name;
      EXPECT_FALSE(run.out.empty()) << input.name << " failed without a line";
      EXPECT_EQ(run.out.back(), '\n') << input.name;
      EXPECT_EQ(directory.names().count("filtered.tif"), 0u) << input.name;
    }
    for (const std::string& name : directory.names())
      EXPECT_TRUE(name == input.name || name == "filtered.tif") << input.name << " left " << name;
    std::remove(directory.file(input.name).c_str());
    std::remove(directory.file("filtered.tif").c_str());
  }

  void expect_all_handled(const std::vector<BadInput>& inputs) {
    for (const BadInput& input : inputs) expect_handled(input, run_on(input));
  }

  ScratchDirectory directory;
};

TEST_F(BadInputs, TruncatedFiles) { expect_all_handled(truncated_files()); }

TEST_F(BadInputs, DamagedFiles) { expect_all_handled(damaged_files()); }

TEST_F(BadInputs, HugeDeclaredSizes) { expect_all_handled(huge_declared_sizes()); }

TEST_F(BadInputs, DirectoryAsInput) {
  for (const char* name : {"folder.png", "folder"}) {
    ASSERT_EQ(mkdir(directory.file(name).c_str(), 0755), 0);
    const ToolRun run = run_tool(directory, {name, "2"}, limits());
    EXPECT_EQ(run.status, 1) << name;
    EXPECT_EQ(run.signal_number, 0) << name;
    EXPECT_EQ(directory.names(), std::set<std::string>{name});
    rmdir(directory.file(name).c_str());
  }
}

// The decoder dies; the tool says so in its one line and exits 1. Under the
// sanitizers the allocator lays the heap out otherwise, and the TGA decoder's
// stray read may land in memory it can read.
TEST_F(BadInputs, CrashingDecodersAreContained) {
  for (const BadInput& input : decoder_crashers()) {
    const ToolRun run = run_on(input);
    if (input.name == "crash.tga" && !tool_is_sanitized()) {
      EXPECT_EQ(run.out, "File \"crash.tga\" could not be decoded: the decoder was killed by SIGSEGV.\n");
    }
    expect_handled(input, run);
  }
}

// A contained crash writes nothing, a core file included, whatever the
// caller's core size limit.
TEST_F(BadInputs, ContainedCrashesLeaveNoCoreFile) {
  std::ifstream pattern_file("/proc/sys/kernel/core_pattern");
  std::string pattern;
  std::getline(pattern_file, pattern);
  if (pattern.empty() || pattern[0] == '|' || pattern[0] == '/')
    GTEST_SKIP() << "core files do not go to the working directory here: the core pattern is \"" << pattern << '"';
  ToolLimits unlimited_cores = limits();
  unlimited_cores.core_size = RLIM_INFINITY;
  for (const BadInput& input : decoder_crashers()) {
    directory.write(input.name, input.bytes);
    // Whether it crashes (under the sanitizers some do not), nothing else is left.
    run_tool(directory, {input.name, "0.5"}, unlimited_cores);
    std::remove(directory.file("filtered.tif").c_str());
    EXPECT_EQ(directory.names(), std::set<std::string>{input.name});
    std::remove(directory.file(input.name).c_str());
  }
}

// The decoding child of `tool`, or 0 when it has none.
pid_t decoder_of(pid_t tool) {
  std::ifstream children("/proc/" + std::to_string(tool) + "/task/" + std::to_string(tool) + "/children");
  pid_t decoder = 0;
  children >> decoder;
  return decoder;
}

// The soft limit of `process` on the line of /proc/<pid>/limits that starts
// with `name`, such as "Max address space".
std::string soft_limit(pid_t process, const std::string& name) {
  if (process <= 0) return "no process";
  std::ifstream limits("/proc/" + std::to_string(process) + "/limits");
  for (std::string line; std::getline(limits, line);) {
    if (line.rfind(name, 0) != 0) continue;
    std::istringstream fields(line.substr(name.size()));
    std::string soft;
    fields >> soft;
    return soft;
  }
  return "no limit line";
}

std::string physical_memory() {
  return std::to_string(static_cast<unsigned long long>(sysconf(_SC_PHYS_PAGES)) *
                        static_cast<unsigned long long>(sysconf(_SC_PAGESIZE)));
}

// The decoder of an interrupted run goes with it, and nothing is left or
// lost; while it works, it does so under the address-space limit, and with
// no core size, while the tool keeps the caller's. The test adopts orphaned processes, so that a decoder
// outliving the tool would show up here as a child that never ends.
TEST_F(BadInputs, InterruptedDecodingLeavesNoDecoderBehind) {
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // A 56-byte TGA declaring 16384 x 16384 pixels: the decoder works on it
  // for a second or more.
  Bitmap tiny = patterned_bitmap(2, 2, 24);
  std::string slow = encoded(tiny.get(), FIF_TARGA);
  put_le(slow, 12, 16384, 2);
  put_le(slow, 14, 16384, 2);
  directory.write("slow.tga", slow);
  directory.write("filtered.tif", "earlier result");

  for (const int signal_number : {SIGTERM, SIGINT}) {
    ToolLimits limits;
    limits.time_limit_s = 60;
    limits.core_size = RLIM_INFINITY;
    const ToolProcess process = start_tool(directory, {"slow.tga", "0.01"}, limits);
    usleep(300 * 1000);
    const pid_t decoder = decoder_of(process.pid);
    EXPECT_EQ(soft_limit(decoder, "Max address space"), tool_is_sanitized() ? "unlimited" : physical_memory());
    EXPECT_EQ(soft_limit(decoder, "Max core file size"), "0");
    // The sanitizers' runtime turns off the cores of the process it runs in.
    EXPECT_EQ(soft_limit(process.pid, "Max core file size"), tool_is_sanitized() ? "0" : "unlimited");
    kill(process.pid, signal_number);
    const ToolRun run = finish_tool(process);
    EXPECT_EQ(run.signal_number, signal_number) << "the run ended before the signal: the input is not slow enough";

    bool every_orphan_gone = false;
    for (int tries = 0; tries < 1000 && !every_orphan_gone; ++tries) {
      int status = 0;
      const pid_t ended = waitpid(-1, &status, WNOHANG);
      if (ended < 0 && errno == ECHILD) every_orphan_gone = true;
      if (ended == 0) usleep(10 * 1000);
    }
    EXPECT_TRUE(every_orphan_gone) << "a decoder outlived the tool";
    EXPECT_EQ(directory.read("filtered.tif"), "earlier result");
    EXPECT_EQ(directory.names(), (std::set<std::string>{"slow.tga", "filtered.tif"}));
  }
  if (HasFailure()) {
    // Leave no stray decoder to later tests.
    std::ifstream children("/proc/self/task/" + std::to_string(getpid()) + "/children");
    for (pid_t pid; children >> pid;) kill(pid, SIGKILL);
  }
}

}  // namespace
