// Writes the fuzz targets' starting corpus, one folder per target:
//   fuzz-seeds <directory>
// The hand-over seeds are real blocks written by the decoding child's own
// code, for every kind of bitmap the library has; the other targets read
// their bytes loosely, so varied pseudo-random bytes serve them.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "imageio.h"

using tezmor::imageio::hand_over_bitmap;

namespace {

std::mt19937 random_bytes(20261222);

void write_seed(const std::filesystem::path& folder, const std::string& name, const std::string& bytes) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / name, std::ios::binary) << bytes;
}

std::string noise(std::size_t count) {
  std::string bytes(count, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random_bytes());
  return bytes;
}

bool write_block(const std::filesystem::path& folder, const std::string& name, FREE_IMAGE_TYPE type, int width,
                 int height, int bpp) {
  FIBITMAP* bitmap = FreeImage_AllocateT(type, width, height, bpp);
  if (!bitmap) return false;
  const unsigned line_bytes = FreeImage_GetLine(bitmap);
  for (int row = 0; row < height; ++row) {
    BYTE* line = FreeImage_GetScanLine(bitmap, row);
    for (unsigned b = 0; b < line_bytes; ++b) line[b] = static_cast<BYTE>(random_bytes());
  }
  if (RGBQUAD* palette = FreeImage_GetPalette(bitmap))
    for (unsigned i = 0; i < FreeImage_GetColorsUsed(bitmap); ++i)
      palette[i] = {static_cast<BYTE>(i * 3), static_cast<BYTE>(255 - i), static_cast<BYTE>(i), 0};
  FreeImage_SetDotsPerMeterX(bitmap, 2835);
  FreeImage_SetDotsPerMeterY(bitmap, 3937);
  std::filesystem::create_directories(folder);
  const int descriptor = open((folder / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  const bool written = descriptor >= 0 && hand_over_bitmap(bitmap, descriptor);
  if (descriptor >= 0) close(descriptor);
  FreeImage_Unload(bitmap);
  return written;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage : fuzz-seeds <directory>\n", stdout);
    return 2;
  }
  const std::filesystem::path root = argv[1];

  const struct {
    const char* name;
    FREE_IMAGE_TYPE type;
    int width, height, bpp;
  } blocks[] = {
      {"grey8", FIT_BITMAP, 7, 5, 8},   {"colour24", FIT_BITMAP, 9, 4, 24},  {"mono1", FIT_BITMAP, 13, 3, 1},
      {"nibble4", FIT_BITMAP, 5, 6, 4}, {"rgb16", FIT_BITMAP, 6, 2, 16},     {"rgba32", FIT_BITMAP, 3, 3, 32},
      {"uint16", FIT_UINT16, 4, 4, 16}, {"float", FIT_FLOAT, 3, 2, 32},      {"rgbf", FIT_RGBF, 2, 2, 96},
      {"rgb16x3", FIT_RGB16, 2, 3, 48}, {"complex", FIT_COMPLEX, 1, 2, 128}, {"tall", FIT_BITMAP, 1, 40, 24},
  };
  for (const auto& block : blocks)
    if (!write_block(root / "decoded_block", block.name, block.type, block.width, block.height, block.bpp)) {
      std::printf("Could not write the %s seed.\n", block.name);
      return 1;
    }

  for (int i = 0; i < 4; ++i) {
    write_seed(root / "palette", "noise" + std::to_string(i), noise(800 + 300 * i));
    write_seed(root / "resample", "noise" + std::to_string(i), noise(200 + 900 * i));
    write_seed(root / "library", "noise" + std::to_string(i), noise(200 + 900 * i));
  }
  const char* ratios[] = {"0.5",  "2x",    "x2",     "1e30",  "-1",    "nan",    "inf",
                          "0.29", "  1.5", "1e-300", "0x1p4", "1e400", "1e-400", "-.5e+2"};
  const std::string sizes[] = {std::string("\0\0\0\x05\0\0\0\x05", 8), std::string("\xff\xff\xff\xff\0\0\0\x01", 8),
                               std::string("\0\0\0\x64\0\0\0\x64", 8)};
  int count = 0;
  for (const char* ratio : ratios)
    for (const std::string& size : sizes)
      write_seed(root / "output_size", "case" + std::to_string(count++), size + ratio);
  // The TIFF writer's: width and height bytes, mode (depth, inversion,
  // workers, limit), dots per metre across and down, the limit's cut, pixels.
  const struct {
    const char* name;
    std::uint8_t width, height, mode;
    std::uint32_t cut;
  } pictures[] = {
      {"grey", 199, 40, 0x00, 0},
      {"inverted", 60, 63, 0x06, 0},
      {"colour", 255, 20, 0x0D, 0},
      {"one_pixel", 0, 0, 0x01, 0},
      {"colour_big", 90, 50, 0x1D, 4000},
      {"grey_big", 150, 63, 0x10, 300},
      {"colour_at_limit", 30, 10, 0x11, 15},
  };
  for (const auto& picture : pictures) {
    std::string bytes = {static_cast<char>(picture.width), static_cast<char>(picture.height),
                         static_cast<char>(picture.mode)};
    for (const std::uint32_t value : {2835u, 3937u, picture.cut})
      for (int shift = 24; shift >= 0; shift -= 8) bytes += static_cast<char>(value >> shift);
    write_seed(root / "tiff_writer", picture.name, bytes + noise(50 + picture.width * 3u));
  }
  // The LZW codec's: mode (samples, predictor, shift, wide rows), width,
  // repeats, then the bytes: noise, runs, and a few levels.
  const struct {
    const char* name;
    std::uint8_t mode, width, repeats;
  } strips[] = {
      {"grey_predicted", 0x04, 99, 3}, {"colour_predicted", 0x06, 40, 8}, {"raw_repeated", 0x08, 255, 31},
      {"wide_rows", 0x16, 20, 4},      {"four_samples", 0x0F, 7, 1},
  };
  for (const auto& strip : strips) {
    std::string bytes = {static_cast<char>(strip.mode), static_cast<char>(strip.width),
                         static_cast<char>(strip.repeats)};
    std::string body = noise(1500) + std::string(3000, '\x20');
    for (int i = 0; i < 2000; ++i) body += static_cast<char>(random_bytes() % 3);
    write_seed(root / "lzw_encoder", strip.name, bytes + body);
  }
  return 0;
}
