// Draws the input of scripts/bench-whole-run: a 24-bit picture of the given
// size (4000 x 3000 by default) with smooth gradients, hard-edged shapes and
// some noise, so that loading, compressing and saving cost what they cost
// for a photograph rather than for a flat picture; a PNG, or a JPEG of
// quality 90 for an output named .jpg, or an LZW TIFF (the library's
// default) for one named .tif.
//   build/bench/make_bench_image <output.png|output.jpg|output.tif> [width height]
#include <FreeImage.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) {
    std::fputs("Usage : make_bench_image <output.png|output.jpg|output.tif> [width height]\n", stdout);
    return 2;
  }
  const int width = argc == 4 ? std::atoi(argv[2]) : 4000, height = argc == 4 ? std::atoi(argv[3]) : 3000;
  FIBITMAP* image = FreeImage_Allocate(width, height, 24, 0, 0, 0);
  if (!image) return 1;
  std::mt19937 random(3);
  std::uniform_int_distribution<int> grain(-6, 6);
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image, height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const double u = x / double(width - 1), v = y / double(height - 1);
      double red = 200 * u + 30, green = 180 * v + 40, blue = 160 * (1 - u) * (1 - v) + 50;
      const double dx = u - 0.35, dy = v - 0.5;
      if (std::fmod(std::sqrt(dx * dx + dy * dy) * 40, 2.0) < 1 && dx * dx + dy * dy < 0.09) red = green = blue = 235;
      if (u > 0.6 && u < 0.9 && v > 0.2 && v < 0.8 && (int(u * 60) + int(v * 60)) % 2 == 0) red = green = blue = 25;
      BYTE* pixel = row + 3 * x;
      const double levels[3] = {blue, green, red};
      for (int c = 0; c < 3; ++c) {
        const double level = levels[c] + grain(random);
        pixel[c] = static_cast<BYTE>(level < 0 ? 0 : level > 255 ? 255 : level);
      }
    }
  }
  const FREE_IMAGE_FORMAT format = FreeImage_GetFIFFromFilename(argv[1]);
  const bool saved = format == FIF_JPEG   ? FreeImage_Save(FIF_JPEG, image, argv[1], 90)
                     : format == FIF_TIFF ? FreeImage_Save(FIF_TIFF, image, argv[1], TIFF_DEFAULT)
                                          : FreeImage_Save(FIF_PNG, image, argv[1], PNG_DEFAULT);
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
