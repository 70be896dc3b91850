// The block in which the decoding process hands a bitmap to the tool, and the
// two ends of the hand-over. The block is the one place that defines its
// layout:
//
//   offset 0     BlockHeader
//   offset 64    the palette, palette_entries RGBQUADs (at most 256: 1024 bytes)
//   offset 4096  the pixels, height scanlines of pitch bytes, scanline 0 first
//
// The pixels start on a page so that the tool maps them where they lie.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "decoded_rows.h"
#include "imageio.h"
#include "picture_limits.h"
#include "whole_transfers.h"

// The library exports this in 3.18, but the distribution's header does not
// declare it: a bitmap header over pixels that the caller owns and keeps alive
// until after FreeImage_Unload.
extern "C" FIBITMAP* DLL_CALLCONV FreeImage_AllocateHeaderForBits(BYTE* bits, unsigned pitch, FREE_IMAGE_TYPE type,
                                                                  int width, int height, int bpp, unsigned red_mask,
                                                                  unsigned green_mask, unsigned blue_mask);

namespace tezmor::imageio {

namespace {

constexpr char block_magic[8] = {'t', 'e', 'z', 'm', 'o', 'r', 'B', '1'};
constexpr std::size_t palette_offset = 64;
constexpr std::size_t pixels_offset = 4096;

struct BlockHeader {
  char magic[8];
  std::uint32_t image_type;
  std::uint32_t width, height;
  std::uint32_t bpp;
  std::uint32_t pitch;
  std::uint32_t red_mask, green_mask, blue_mask;
  std::uint32_t dots_per_meter_x, dots_per_meter_y;
  std::uint32_t palette_entries;
};
static_assert(sizeof(BlockHeader) <= palette_offset, "the header overlaps the palette");
static_assert(palette_offset + 256 * sizeof(RGBQUAD) <= pixels_offset, "the palette overlaps the pixels");

// The depths the library gives each image type; none for a type it does not have.
bool depth_fits_type(std::uint32_t type, std::uint32_t bpp) {
  switch (type) {
    case FIT_BITMAP: return bpp == 1 || bpp == 4 || bpp == 8 || bpp == 16 || bpp == 24 || bpp == 32;
    case FIT_UINT16:
    case FIT_INT16: return bpp == 16;
    case FIT_UINT32:
    case FIT_INT32:
    case FIT_FLOAT: return bpp == 32;
    case FIT_DOUBLE:
    case FIT_RGBA16: return bpp == 64;
    case FIT_RGB16: return bpp == 48;
    case FIT_RGBF: return bpp == 96;
    case FIT_COMPLEX:
    case FIT_RGBAF: return bpp == 128;
    default: return false;
  }
}

// Bitmaps of up to 8 bits per pixel on the standard type have a palette of
// 2^bpp entries; every other kind has none.
std::uint32_t palette_entries_for(std::uint32_t type, std::uint32_t bpp) {
  return type == FIT_BITMAP && bpp <= 8 ? 1u << bpp : 0u;
}

// Gives back to the system the whole pages of [start, end): they were copied
// and are never read again, so the decoder's process never holds two copies.
void drop_pages(const BYTE* start, const BYTE* end) {
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(start) + page - 1) / page * page;
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(end) / page * page;
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

}  // namespace

bool hand_over_bitmap(FIBITMAP* bitmap, int descriptor, bool pixels_in_place) {
  BlockHeader header{};
  std::memcpy(header.magic, block_magic, sizeof block_magic);
  header.image_type = FreeImage_GetImageType(bitmap);
  header.width = FreeImage_GetWidth(bitmap);
  header.height = FreeImage_GetHeight(bitmap);
  header.bpp = FreeImage_GetBPP(bitmap);
  header.pitch = FreeImage_GetPitch(bitmap);
  header.red_mask = FreeImage_GetRedMask(bitmap);
  header.green_mask = FreeImage_GetGreenMask(bitmap);
  header.blue_mask = FreeImage_GetBlueMask(bitmap);
  header.dots_per_meter_x = FreeImage_GetDotsPerMeterX(bitmap);
  header.dots_per_meter_y = FreeImage_GetDotsPerMeterY(bitmap);
  header.palette_entries = palette_entries_for(header.image_type, header.bpp);

  BYTE front[pixels_offset] = {};
  std::memcpy(front, &header, sizeof header);
  if (header.palette_entries > 0) {
    const RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    if (!palette) return false;
    std::memcpy(front + palette_offset, palette, header.palette_entries * sizeof(RGBQUAD));
  }
  const BYTE* pixels = FreeImage_GetBits(bitmap);
  if (!pixels || !FreeImage_HasPixels(bitmap)) return false;

  // Scanline 0 comes first and the pitch is kept, so the pixel block goes over
  // as it lies, in pieces, each dropped once written.
  const std::size_t total = pixels_in_place ? 0 : static_cast<std::size_t>(header.pitch) * header.height;
  constexpr std::size_t piece = std::size_t{8} << 20;
  for (std::size_t done = 0; done < total;) {
    const std::size_t count = std::min(piece, total - done);
    if (!common::write_all(descriptor, pixels + done, count, pixels_offset + done)) return false;
    done += count;
    drop_pages(pixels, pixels + done);
  }
  // The header last: a block cut short by a failed write never looks whole.
  return common::write_all(descriptor, front, sizeof front, 0);
}

std::size_t block_pixels_offset() { return pixels_offset; }

FIBITMAP* wrap_decoded_block(BYTE* block, std::size_t size) {
  if (size < pixels_offset) return nullptr;
  BlockHeader header;
  std::memcpy(&header, block, sizeof header);
  if (std::memcmp(header.magic, block_magic, sizeof block_magic) != 0) return nullptr;
  if (!depth_fits_type(header.image_type, header.bpp)) return nullptr;
  if (header.width < 1 || header.width > common::largest_side || header.height < 1 ||
      header.height > common::largest_side)
    return nullptr;
  if (header.palette_entries != palette_entries_for(header.image_type, header.bpp)) return nullptr;
  const std::uint64_t line_bytes = (std::uint64_t{header.width} * header.bpp + 7) / 8;
  if (header.pitch < line_bytes) return nullptr;
  const std::uint64_t pixel_bytes = std::uint64_t{header.pitch} * header.height;
  if (pixel_bytes > size - pixels_offset) return nullptr;

  FIBITMAP* bitmap = FreeImage_AllocateHeaderForBits(
      block + pixels_offset, header.pitch, static_cast<FREE_IMAGE_TYPE>(header.image_type),
      static_cast<int>(header.width), static_cast<int>(header.height), static_cast<int>(header.bpp), header.red_mask,
      header.green_mask, header.blue_mask);
  if (!bitmap) return nullptr;
  if (header.palette_entries > 0) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap);
    if (!palette || FreeImage_GetColorsUsed(bitmap) != header.palette_entries) {
      FreeImage_Unload(bitmap);
      return nullptr;
    }
    std::memcpy(palette, block + palette_offset, header.palette_entries * sizeof(RGBQUAD));
  }
  FreeImage_SetDotsPerMeterX(bitmap, header.dots_per_meter_x);
  FreeImage_SetDotsPerMeterY(bitmap, header.dots_per_meter_y);
  return bitmap;
}

}  // namespace tezmor::imageio
