// Draws the README's pictures, for scripts/render-docs:
//   docs-figures before-after SOURCE RESULT X Y WIDTH HEIGHT FACTOR OUT.png
//     the region of SOURCE at X, Y (from the top left) of WIDTH x HEIGHT
//     pixels, each pixel shown FACTOR x FACTOR, beside the same region of
//     RESULT, which tezmor made from SOURCE at ratio FACTOR
//   docs-figures weight-plot OUT.png
//     the tool's own bspline_weight over -2.5 to 2.5
//   docs-figures same A B
//     exit status 0 when both images hold the same pixels
// Labels use a small built-in font, so nothing beyond the imaging library is
// needed.
#include <FreeImage.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "console.h"
#include "imageio.h"
#include "resample.h"

using tezmor::driver::report_library_message;
using tezmor::imageio::install_library_diagnostics;
using tezmor::resample::bspline_weight;

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

Bitmap owned(FIBITMAP* bitmap) { return Bitmap(bitmap, FreeImage_Unload); }

struct Colour {
  BYTE red, green, blue;
};

constexpr Colour white = {255, 255, 255}, black = {0, 0, 0}, grid_grey = {215, 215, 215}, curve_blue = {20, 80, 200},
                 label_grey = {90, 90, 90};

// Pixel access with y counted from the top of the picture; the library keeps
// the bottom scanline first. Points outside the bitmap are ignored.
void put(FIBITMAP* bitmap, int x, int y, Colour colour) {
  const int width = static_cast<int>(FreeImage_GetWidth(bitmap)),
            height = static_cast<int>(FreeImage_GetHeight(bitmap));
  if (x < 0 || y < 0 || x >= width || y >= height) return;
  BYTE* pixel = FreeImage_GetScanLine(bitmap, height - 1 - y) + 3 * x;
  pixel[FI_RGBA_RED] = colour.red;
  pixel[FI_RGBA_GREEN] = colour.green;
  pixel[FI_RGBA_BLUE] = colour.blue;
}

Colour at(FIBITMAP* bitmap, int x, int y) {
  const BYTE* pixel = FreeImage_GetScanLine(bitmap, static_cast<int>(FreeImage_GetHeight(bitmap)) - 1 - y) + 3 * x;
  return {pixel[FI_RGBA_RED], pixel[FI_RGBA_GREEN], pixel[FI_RGBA_BLUE]};
}

void fill(FIBITMAP* bitmap, int x, int y, int width, int height, Colour colour) {
  for (int row = y; row < y + height; ++row)
    for (int column = x; column < x + width; ++column) put(bitmap, column, row, colour);
}

Bitmap blank(int width, int height) {
  Bitmap bitmap = owned(FreeImage_Allocate(width, height, 24));
  if (bitmap) fill(bitmap.get(), 0, 0, width, height, white);
  return bitmap;
}

// --- Text -------------------------------------------------------------------

// 5 x 7 glyphs, one 5-bit row a value, the top row first; bit 4 is the left.
struct Glyph {
  char character;
  std::uint8_t rows[7];
};

constexpr Glyph font[] = {
    {'0', {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}},
    {'1', {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'2', {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}},
    {'3', {0x1F, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0E}},
    {'4', {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}},
    {'5', {0x1F, 0x10, 0x1E, 0x01, 0x01, 0x11, 0x0E}},
    {'6', {0x06, 0x08, 0x10, 0x1E, 0x11, 0x11, 0x0E}},
    {'7', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}},
    {'9', {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x02, 0x0C}},
    {'A', {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'B', {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}},
    {'C', {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E}},
    {'D', {0x1C, 0x12, 0x11, 0x11, 0x11, 0x12, 0x1C}},
    {'E', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F}},
    {'F', {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}},
    {'G', {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F}},
    {'H', {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}},
    {'I', {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E}},
    {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0C}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}},
    {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}},
    {'M', {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11}},
    {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'P', {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}},
    {'Q', {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D}},
    {'R', {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}},
    {'S', {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E}},
    {'T', {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E}},
    {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A}},
    {'X', {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0A, 0x04, 0x04, 0x04}},
    {'Z', {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}},
    {'x', {0x00, 0x00, 0x11, 0x0A, 0x04, 0x0A, 0x11}},
    {'-', {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00}},
    {'.', {0x00, 0x00, 0x00, 0x00, 0x00, 0x0C, 0x0C}},
    {'/', {0x00, 0x01, 0x02, 0x04, 0x08, 0x10, 0x00}},
    {'(', {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}},
    {')', {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08}},
    {',', {0x00, 0x00, 0x00, 0x00, 0x0C, 0x04, 0x08}},
    {'=', {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00}},
    {' ', {0, 0, 0, 0, 0, 0, 0}},
};

const Glyph* glyph_for(char character) {
  for (const Glyph& glyph : font)
    if (glyph.character == character) return &glyph;
  return nullptr;
}

// Each glyph cell is 6 x 8 font pixels (a column and a row of spacing).
int text_width(const std::string& text, int scale) { return static_cast<int>(text.size()) * 6 * scale - scale; }
int text_height(int scale) { return 7 * scale; }

void draw_text(FIBITMAP* bitmap, int x, int y, const std::string& text, int scale, Colour colour) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const Glyph* glyph = glyph_for(text[i]);
    if (!glyph) continue;
    const int left = x + static_cast<int>(i) * 6 * scale;
    for (int row = 0; row < 7; ++row)
      for (int column = 0; column < 5; ++column)
        if (glyph->rows[row] & (0x10 >> column))
          fill(bitmap, left + column * scale, y + row * scale, scale, scale, colour);
  }
}

// --- Pictures ---------------------------------------------------------------

Bitmap load_24_bit(const char* path) {
  FREE_IMAGE_FORMAT format = FreeImage_GetFileType(path, 0);
  if (format == FIF_UNKNOWN) format = FreeImage_GetFIFFromFilename(path);
  Bitmap loaded = owned(FreeImage_Load(format, path, 0));
  if (!loaded) return loaded;
  return owned(FreeImage_ConvertTo24Bits(loaded.get()));
}

bool save_png(FIBITMAP* bitmap, const char* path) {
  if (FreeImage_Save(FIF_PNG, bitmap, path, PNG_Z_BEST_COMPRESSION)) return true;
  std::printf("Could not write \"%s\".\n", path);
  return false;
}

int before_after(char** args) {
  const Bitmap source = load_24_bit(args[0]), result = load_24_bit(args[1]);
  const int x = std::atoi(args[2]), y = std::atoi(args[3]), width = std::atoi(args[4]), height = std::atoi(args[5]),
            factor = std::atoi(args[6]);
  if (!source || !result || width < 1 || height < 1 || factor < 1) {
    std::printf("Could not read \"%s\" and \"%s\", or the region is empty.\n", args[0], args[1]);
    return 1;
  }
  if (x < 0 || y < 0 || x + width > static_cast<int>(FreeImage_GetWidth(source.get())) ||
      y + height > static_cast<int>(FreeImage_GetHeight(source.get())) ||
      (x + width) * factor > static_cast<int>(FreeImage_GetWidth(result.get())) ||
      (y + height) * factor > static_cast<int>(FreeImage_GetHeight(result.get()))) {
    std::puts("The region does not lie within both images.");
    return 1;
  }

  const int panel_width = width * factor, panel_height = height * factor, gap = 16, margin = 12, scale = 2;
  const int banner = text_height(scale) + 2 * margin;
  const Bitmap picture = blank(2 * panel_width + gap + 2 * margin, panel_height + banner + margin);
  if (!picture) return 1;
  const int right = margin + panel_width + gap;
  for (int row = 0; row < panel_height; ++row)
    for (int column = 0; column < panel_width; ++column) {
      put(picture.get(), margin + column, banner + row, at(source.get(), x + column / factor, y + row / factor));
      put(picture.get(), right + column, banner + row, at(result.get(), x * factor + column, y * factor + row));
    }
  const std::string before = "SAMPLE.PNG, EACH PIXEL AS " + std::to_string(factor) + " x " + std::to_string(factor);
  const std::string after = "TEZMOR SAMPLE.PNG " + std::to_string(factor);
  draw_text(picture.get(), margin + (panel_width - text_width(before, scale)) / 2, margin, before, scale, black);
  draw_text(picture.get(), right + (panel_width - text_width(after, scale)) / 2, margin, after, scale, black);
  return save_png(picture.get(), args[7]) ? 0 : 1;
}

int weight_plot(const char* out_path) {
  const int width = 800, height = 460, left = 60, right = 30, top = 50, bottom = 50, scale = 2;
  const double x_min = -2.5, x_max = 2.5, y_min = -0.05, y_max = 0.75;
  const Bitmap plot = blank(width, height);
  if (!plot) return 1;
  auto column_of = [&](double x) {
    return left + static_cast<int>(std::lround((x - x_min) / (x_max - x_min) * (width - left - right)));
  };
  auto row_of = [&](double y) {
    return top + static_cast<int>(std::lround((y_max - y) / (y_max - y_min) * (height - top - bottom)));
  };

  // Guides at the whole-pixel distances and at the telling weights 1/6 and 2/3.
  for (int x = -2; x <= 2; ++x) fill(plot.get(), column_of(x), top, 1, height - top - bottom, grid_grey);
  for (double level : {1.0 / 6, 2.0 / 3}) fill(plot.get(), left, row_of(level), width - left - right, 1, grid_grey);
  fill(plot.get(), left, row_of(0), width - left - right, 2, black);     // x axis
  fill(plot.get(), column_of(0), top, 2, height - top - bottom, black);  // y axis

  for (int x = -2; x <= 2; ++x) {
    const std::string label = std::to_string(x);
    fill(plot.get(), column_of(x), row_of(0), 2, 6, black);
    draw_text(plot.get(), column_of(x) - text_width(label, scale) / 2, row_of(0) + 12, label, scale, black);
  }
  for (auto [level, label] : {std::pair{1.0 / 6, "1/6"}, std::pair{2.0 / 3, "2/3"}}) {
    fill(plot.get(), column_of(0) - 6, row_of(level), 6, 2, black);
    draw_text(plot.get(), column_of(0) - 12 - text_width(label, scale), row_of(level) - text_height(scale) - 3, label,
              scale, label_grey);
  }
  draw_text(plot.get(), column_of(x_max) - text_width("X", scale), row_of(0) - text_height(scale) - 8, "X", scale,
            black);
  const std::string title = "CUBIC B-SPLINE WEIGHT W(X), X FROM -2.5 TO 2.5";
  draw_text(plot.get(), (width - text_width(title, scale)) / 2, 16, title, scale, black);

  // The curve, sampled finely enough to be unbroken, drawn 3 pixels thick.
  const int samples = 8 * (width - left - right);
  for (int i = 0; i <= samples; ++i) {
    const double x = x_min + (x_max - x_min) * i / samples;
    const double plot_x = left + (x - x_min) / (x_max - x_min) * (width - left - right);
    const double plot_y = top + (y_max - bspline_weight(x)) / (y_max - y_min) * (height - top - bottom);
    for (int dy = -1; dy <= 1; ++dy)
      for (int dx = -1; dx <= 1; ++dx)
        put(plot.get(), static_cast<int>(std::lround(plot_x)) + dx, static_cast<int>(std::lround(plot_y)) + dy,
            curve_blue);
  }
  return save_png(plot.get(), out_path) ? 0 : 1;
}

int same_pixels(const char* a_path, const char* b_path) {
  const Bitmap a = load_24_bit(a_path), b = load_24_bit(b_path);
  if (!a || !b) {
    std::printf("Could not read \"%s\" or \"%s\".\n", a_path, b_path);
    return 1;
  }
  const unsigned width = FreeImage_GetWidth(a.get()), height = FreeImage_GetHeight(a.get());
  if (width != FreeImage_GetWidth(b.get()) || height != FreeImage_GetHeight(b.get())) {
    std::printf("\"%s\" and \"%s\" differ in size.\n", a_path, b_path);
    return 1;
  }
  for (unsigned row = 0; row < height; ++row)
    if (std::memcmp(FreeImage_GetScanLine(a.get(), static_cast<int>(row)),
                    FreeImage_GetScanLine(b.get(), static_cast<int>(row)), width * 3) != 0) {
      std::printf("\"%s\" and \"%s\" differ from scanline %u on.\n", a_path, b_path, row);
      return 1;
    }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  install_library_diagnostics(report_library_message);  // the TIFF codec's notes stay off the console
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "before-after" && argc == 10) return before_after(argv + 2);
  if (command == "weight-plot" && argc == 3) return weight_plot(argv[2]);
  if (command == "same" && argc == 4) return same_pixels(argv[2], argv[3]);
  std::fputs(
      "Usage : docs-figures before-after SOURCE RESULT X Y WIDTH HEIGHT FACTOR OUT.png\n"
      "        docs-figures weight-plot OUT.png\n"
      "        docs-figures same A B\n",
      stdout);
  return 2;
}
