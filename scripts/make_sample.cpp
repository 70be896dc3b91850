// Draws the bundled sample image, samples/sample.png: a 24-bit picture with
// smooth gradients, hard edges and fine lines, so that a scaled copy shows
// both the smoothing and the edge handling.
//   build/make-sample samples/sample.png
#include <FreeImage.h>

#include <cmath>
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("Usage : make-sample <output.png>\n", stdout);
    return 2;
  }
  const int width = 480, height = 320;
  FIBITMAP* image = FreeImage_Allocate(width, height, 24, 0, 0, 0);
  if (!image) return 1;
  for (int y = 0; y < height; ++y) {
    BYTE* row = FreeImage_GetScanLine(image, height - 1 - y);
    for (int x = 0; x < width; ++x) {
      const double u = x / double(width - 1), v = y / double(height - 1);
      double red = 255 * u, green = 255 * v, blue = 255 * (1 - u) * (1 - v) + 60;
      const double dx = x - 150.0, dy = y - 160.0, distance = std::sqrt(dx * dx + dy * dy);
      if (distance < 110 && std::fmod(distance, 22.0) < 11) red = green = blue = 250;  // rings
      if (x > 300 && x < 440 && y > 40 && y < 280) {
        const bool bar = (x / 4) % 2 == 0 && y < 160;                                 // fine stripes
        const bool checker = ((x - 300) / 20 + (y - 160) / 20) % 2 == 0 && y >= 160;  // checkerboard
        red = green = blue = (bar || checker) ? 20 : 235;
      }
      BYTE* pixel = row + 3 * x;
      pixel[FI_RGBA_RED] = static_cast<BYTE>(red > 255 ? 255 : red);
      pixel[FI_RGBA_GREEN] = static_cast<BYTE>(green > 255 ? 255 : green);
      pixel[FI_RGBA_BLUE] = static_cast<BYTE>(blue > 255 ? 255 : blue);
    }
  }
  FreeImage_SetDotsPerMeterX(image, 2835);  // 72 dots per inch
  FreeImage_SetDotsPerMeterY(image, 2835);
  const bool saved = FreeImage_Save(FIF_PNG, image, argv[1], PNG_Z_BEST_COMPRESSION);
  FreeImage_Unload(image);
  return saved ? 0 : 1;
}
