// The PNG decoder's rows as they are decoded. The imaging library's PNG
// plugin decodes a whole picture with libpng's png_read_image, through the
// dynamic linker: these definitions, in the tool's own executable (and
// exported from it), are the ones it calls. In the decoding child, where the
// tool asked for rows, png_read_image decodes row by row through the real
// png_read_row into the library's own row pointers, as the real one does for
// a picture without interlacing, and publishes each row as it lands (see
// decoded_rows.h); every other call goes straight to libpng. The rows are
// the library's, with every transformation it asked of libpng applied.
//
// libpng's functions are found with dlsym, so that the tool needs no libpng
// of its own: its types are opaque here, its constants those of png.h.
#include <dlfcn.h>

#include <cstddef>
#include <cstdint>

#include "FreeImage.h"
#include "decoded_rows.h"

extern "C" {
struct png_struct_def;
struct png_info_def;
using png_structp = png_struct_def*;
using png_infop = png_info_def*;
using png_bytep = unsigned char*;
using png_bytepp = unsigned char**;
}

namespace {

constexpr unsigned char png_color_type_gray = 0, png_color_type_rgb = 2, png_interlace_none = 0;
constexpr std::uint32_t png_info_phys = 0x0080;
constexpr int png_resolution_meter = 1;

// Points `function` at the next definition of `name` after the tool's own;
// false where there is none.
template <typename Function>
bool find_next(Function& function, const char* name) {
  function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
  return function != nullptr;
}

struct Libpng {
  void (*read_update_info)(png_structp, png_infop);
  void (*read_image)(png_structp, png_bytepp);
  void (*read_row)(png_structp, png_bytep, png_bytep);
  int (*set_interlace_handling)(png_structp);
  std::uint32_t (*get_image_width)(png_structp, png_infop);
  std::uint32_t (*get_image_height)(png_structp, png_infop);
  unsigned char (*get_color_type)(png_structp, png_infop);
  unsigned char (*get_bit_depth)(png_structp, png_infop);
  unsigned char (*get_interlace_type)(png_structp, png_infop);
  std::size_t (*get_rowbytes)(png_structp, png_infop);
  std::uint32_t (*get_valid)(png_structp, png_infop, std::uint32_t);
  std::uint32_t (*get_phys)(png_structp, png_infop, std::uint32_t*, std::uint32_t*, int*);
  bool complete;
};

const Libpng& libpng() {
  static const Libpng found = [] {
    Libpng p{};
    // Every one looked for, counted rather than joined with &&: the two
    // defined here are called whatever else may be missing.
    const int found_count =
        find_next(p.read_update_info, "png_read_update_info") + find_next(p.read_image, "png_read_image") +
        find_next(p.read_row, "png_read_row") + find_next(p.set_interlace_handling, "png_set_interlace_handling") +
        find_next(p.get_image_width, "png_get_image_width") + find_next(p.get_image_height, "png_get_image_height") +
        find_next(p.get_color_type, "png_get_color_type") + find_next(p.get_bit_depth, "png_get_bit_depth") +
        find_next(p.get_interlace_type, "png_get_interlace_type") + find_next(p.get_rowbytes, "png_get_rowbytes") +
        find_next(p.get_valid, "png_get_valid") + find_next(p.get_phys, "png_get_pHYs");
    p.complete = found_count == 12;
    return p;
  }();
  return found;
}

// The picture whose info the library last brought up to date: the one whose
// rows it reads next. One decode at a time runs in the child.
png_structp updated_png = nullptr;
png_infop updated_info = nullptr;

// The rows as the library will hold them, or false for a picture that is
// not plain 8-bit grey or colour, or whose rows are not one bitmap's
// scanlines `pitch` apart from the bottom up.
bool describe(const Libpng& p, png_structp png, png_infop info, png_bytepp rows, tezmor::imageio::RowShape* shape) {
  const std::uint32_t width = p.get_image_width(png, info), height = p.get_image_height(png, info);
  const unsigned char type = p.get_color_type(png, info);
  if (width == 0 || height == 0 || p.get_bit_depth(png, info) != 8 ||
      p.get_interlace_type(png, info) != png_interlace_none ||
      (type != png_color_type_gray && type != png_color_type_rgb))
    return false;
  const unsigned channels = type == png_color_type_rgb ? 3 : 1;
  if (p.get_rowbytes(png, info) != std::size_t{width} * channels) return false;
  const std::size_t pitch =
      height > 1 ? static_cast<std::size_t>(rows[0] - rows[1]) : tezmor::imageio::bitmap_pitch(width, channels);
  if (height > 1 && (rows[0] < rows[1] || pitch < std::size_t{width} * channels || pitch > UINT32_MAX)) return false;
  for (std::uint32_t k = 1; k < height; ++k)
    if (rows[k - 1] - rows[k] != static_cast<std::ptrdiff_t>(pitch)) return false;
  std::uint32_t x = tezmor::imageio::default_dots_per_metre, y = tezmor::imageio::default_dots_per_metre;
  int unit = 0;
  std::uint32_t stated_x = 0, stated_y = 0;
  if (p.get_valid(png, info, png_info_phys) && p.get_phys(png, info, &stated_x, &stated_y, &unit) &&
      unit == png_resolution_meter)
    x = stated_x, y = stated_y;
  *shape = {width, height, channels * 8, static_cast<std::uint32_t>(pitch), x, y, tezmor::imageio::bitmap_order};
  return true;
}

}  // namespace

extern "C" {

void png_read_update_info(png_structp png, png_infop info) {
  const Libpng& p = libpng();
  updated_png = png, updated_info = info;
  p.read_update_info(png, info);
}

void png_read_image(png_structp png, png_bytepp rows) {
  const Libpng& p = libpng();
  tezmor::imageio::RowShape shape{};
  tezmor::imageio::RowPublisher* publisher = nullptr;
  if (tezmor::imageio::row_publisher() && p.complete && png == updated_png && rows &&
      describe(p, png, updated_info, rows, &shape) && p.set_interlace_handling(png) == 1)
    publisher = tezmor::imageio::start_publishing(shape, FIF_PNG);
  if (!publisher) {
    p.read_image(png, rows);
    return;
  }
  for (std::uint32_t k = 0; k < shape.height; ++k) {
    p.read_row(png, rows[k], nullptr);
    if (!tezmor::imageio::publish_row(publisher, k, rows[k], shape.pitch)) {
      for (++k; k < shape.height; ++k) p.read_row(png, rows[k], nullptr);
      return;
    }
  }
}

}  // extern "C"
