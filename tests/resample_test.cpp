// The resampler's arithmetic, pinned by hand-checkable fixtures and held to a
// deliberately simple reference written here from the definition.
#include "resample.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "imageio.h"
#include "test_support.h"

using tezmor::imageio::resample_bspline;
using tezmor::resample::bspline_weight;

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

Bitmap make_bitmap(unsigned width, unsigned height, unsigned depth) {
  return Bitmap(FreeImage_Allocate(static_cast<int>(width), static_cast<int>(height), static_cast<int>(depth)),
                FreeImage_Unload);
}

void give_grey_ramp(FIBITMAP* bitmap) {
  RGBQUAD* palette = FreeImage_GetPalette(bitmap);
  for (int i = 0; i < 256; ++i) palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(i);
}

// An 8-bit grey bitmap whose scanline r holds rows[r] (scanline 0 first).
Bitmap grey_bitmap(const std::vector<std::vector<int>>& rows) {
  Bitmap bitmap = make_bitmap(static_cast<unsigned>(rows[0].size()), static_cast<unsigned>(rows.size()), 8);
  give_grey_ramp(bitmap.get());
  for (unsigned r = 0; r < rows.size(); ++r)
    for (unsigned q = 0; q < rows[r].size(); ++q)
      FreeImage_GetScanLine(bitmap.get(), r)[q] = static_cast<BYTE>(rows[r][q]);
  return bitmap;
}

Bitmap flat_bitmap(unsigned width, unsigned height, int level) {
  return grey_bitmap(std::vector<std::vector<int>>(height, std::vector<int>(width, level)));
}

std::vector<std::vector<int>> rows_of(FIBITMAP* bitmap) {
  const unsigned bytes = FreeImage_GetWidth(bitmap) * (FreeImage_GetBPP(bitmap) / 8);
  std::vector<std::vector<int>> rows;
  for (unsigned r = 0; r < FreeImage_GetHeight(bitmap); ++r) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(r));
    rows.emplace_back(line, line + bytes);
  }
  return rows;
}

Bitmap resampled(FIBITMAP* source, unsigned width, unsigned height) {
  return Bitmap(resample_bspline(source, width, height), FreeImage_Unload);
}

TEST(BsplineWeight, TellingValues) {
  const struct {
    double x, weight;
  } table[] = {
      {0, 0.6666666666666666},
      {0.5, 0.47916666666666663},
      {-0.5, 0.47916666666666663},
      {1, 0.16666666666666666},
      {-1, 0.16666666666666666},
      {1.5, 0.020833333333333332},
      {-1.5, 0.020833333333333332},
      {2, 0},
      {-2, 0},
      {2.5, 0},
      {-2.5, 0},
      {1e9, 0},
  };
  for (const auto& row : table) EXPECT_EQ(bspline_weight(row.x), row.weight) << "x = " << row.x;
}

// Interior samples of a flat 255 area sum to 254.99999999999997 and truncate
// to 254; the first row and column, half a pixel out with only 47/48 of the
// weight, to 249, and 244 where they meet.
TEST(ResampleFixtures, FlatAreaLosesALevel) {
  Bitmap source = flat_bitmap(6, 5, 255);
  Bitmap result = resampled(source.get(), 6, 5);
  const auto rows = rows_of(result.get());
  EXPECT_EQ(rows[0], (std::vector<int>{244, 249, 249, 249, 249, 249}));
  for (unsigned r = 1; r < 5; ++r) EXPECT_EQ(rows[r], (std::vector<int>{249, 254, 254, 254, 254, 254})) << r;
}

TEST(ResampleFixtures, SingleBrightPixel) {
  Bitmap source = grey_bitmap({{0, 0, 0, 0}, {0, 255, 0, 0}, {0, 0, 0, 0}, {0, 0, 0, 0}});
  const auto rows = rows_of(resampled(source.get(), 4, 4).get());
  const std::vector<int> outer = {0, 2, 2, 0}, inner = {2, 58, 58, 2};
  EXPECT_EQ(rows, (std::vector<std::vector<int>>{outer, inner, inner, outer}));
}

TEST(ResampleFixtures, StepOnASingleScanline) {
  Bitmap source = grey_bitmap({{0, 0, 0, 0, 200, 200, 200, 200}});
  EXPECT_EQ(rows_of(resampled(source.get(), 8, 1).get())[0], (std::vector<int>{0, 0, 0, 4, 97, 191, 195, 195}));
}

// The scale comes from the sizes: 2.5 source pixels per output pixel.
TEST(ResampleFixtures, ReductionStepsByTheSizeRatio) {
  Bitmap source = flat_bitmap(5, 5, 255);
  EXPECT_EQ(rows_of(resampled(source.get(), 2, 2).get()), (std::vector<std::vector<int>>{{244, 249}, {249, 255}}));
}

TEST(ResampleBitmap, ColourChannelsAreThreeGreyImages) {
  const unsigned width = 13, height = 7;
  Bitmap colour = make_bitmap(width, height, 24);
  std::vector<Bitmap> planes;
  for (int c = 0; c < 3; ++c) {
    planes.push_back(make_bitmap(width, height, 8));
    give_grey_ramp(planes.back().get());
  }
  std::mt19937 random(7);
  for (unsigned r = 0; r < height; ++r)
    for (unsigned q = 0; q < width; ++q)
      for (int c = 0; c < 3; ++c) {
        const auto value = static_cast<BYTE>(random());
        FreeImage_GetScanLine(colour.get(), r)[q * 3 + c] = value;
        FreeImage_GetScanLine(planes[c].get(), r)[q] = value;
      }
  const auto colour_rows = rows_of(resampled(colour.get(), 29, 11).get());
  for (int c = 0; c < 3; ++c) {
    const auto plane_rows = rows_of(resampled(planes[c].get(), 29, 11).get());
    for (unsigned r = 0; r < 11; ++r)
      for (unsigned q = 0; q < 29; ++q) ASSERT_EQ(colour_rows[r][q * 3 + c], plane_rows[r][q]) << c << r << q;
  }
}

TEST(ResampleBitmap, PalettesAndResolution) {
  struct Case {
    const char* what;
    bool inverted_source;
    FREE_IMAGE_COLOR_TYPE expected_type;
  };
  for (const Case& c : {Case{"grey ramp", false, FIC_MINISBLACK}, Case{"min is white", true, FIC_MINISWHITE}}) {
    Bitmap source = flat_bitmap(4, 3, 100);
    if (c.inverted_source) {
      RGBQUAD* palette = FreeImage_GetPalette(source.get());
      for (int i = 0; i < 256; ++i) palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = 255 - i;
    }
    FreeImage_SetDotsPerMeterX(source.get(), 3780);
    FreeImage_SetDotsPerMeterY(source.get(), 1234);
    Bitmap result = resampled(source.get(), 9, 2);
    EXPECT_EQ(FreeImage_GetColorType(result.get()), c.expected_type) << c.what;
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(result.get()), 3780u) << c.what;
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(result.get()), 1234u) << c.what;
    EXPECT_EQ(rows_of(result.get())[1][5], 99) << c.what << ": the samples are the indices, not the palette's levels";
  }
}

TEST(ResampleBitmap, NoBitmapForSizesTheLibraryCannotGive) {
  Bitmap source = flat_bitmap(3, 3, 1);
  EXPECT_EQ(resample_bspline(source.get(), 0, 5), nullptr);
  EXPECT_EQ(resample_bspline(source.get(), 5, 0), nullptr);
  EXPECT_EQ(resample_bspline(source.get(), 2147483647u, 2147483647u), nullptr);
  EXPECT_EQ(resample_bspline(source.get(), 4294967295u, 1), nullptr);
}

// --- Against the plain statement of the arithmetic ---------------------------

// resample_scalar, the reference every faster path is held to, on samples
// stored top first.
std::vector<std::uint8_t> reference_resample(std::vector<std::uint8_t> source, std::uint32_t width,
                                             std::uint32_t height, unsigned channels, std::uint32_t new_width,
                                             std::uint32_t new_height) {
  std::vector<std::uint8_t> result(std::size_t{new_width} * new_height * channels);
  tezmor::resample::resample_scalar({source.data(), std::size_t{width} * channels, width, height},
                                    {result.data(), std::size_t{new_width} * channels, new_width, new_height},
                                    channels);
  return result;
}

TEST(ResampleBitmap, MatchesTheReference) {
  const struct {
    unsigned width, height, channels, new_width, new_height;
    const char* why;
  } table[] = {
      {1, 1, 1, 1, 1, "a single pixel"},
      {1, 1, 3, 7, 5, "a single pixel enlarged"},
      {1, 9, 1, 3, 20, "one column"},
      {9, 1, 3, 20, 3, "one scanline"},
      {5, 3, 1, 5, 3, "ratio 1, width leaves padding"},
      {7, 6, 3, 7, 6, "ratio 1, 24-bit with padding"},
      {10, 10, 1, 4, 4, "reduction by 2.5"},
      {33, 17, 3, 11, 6, "reduction by 3"},
      {6, 5, 1, 21, 17, "enlargement by 3.5"},
      {13, 11, 3, 19, 16, "non-integer enlargement"},
      {64, 48, 3, 2, 1, "strong reduction: the window skips pixels"},
      {3, 7, 1, 4, 10, "ratio 1.5 on an odd size"},
  };
  std::mt19937 random(42);
  for (const auto& c : table) {
    std::vector<std::uint8_t> pixels(std::size_t{c.width} * c.height * c.channels);
    for (auto& p : pixels) p = static_cast<std::uint8_t>(random());
    Bitmap source = make_bitmap(c.width, c.height, c.channels * 8);
    if (c.channels == 1) give_grey_ramp(source.get());
    // The pixels top first; a bitmap's scanline 0 is its bottom row.
    for (unsigned r = 0; r < c.height; ++r)
      std::copy_n(&pixels[std::size_t{r} * c.width * c.channels], c.width * c.channels,
                  FreeImage_GetScanLine(source.get(), static_cast<int>(c.height - 1 - r)));

    const auto expected = reference_resample(pixels, c.width, c.height, c.channels, c.new_width, c.new_height);
    const auto rows = rows_of(resampled(source.get(), c.new_width, c.new_height).get());
    int largest_difference = 0;
    for (unsigned r = 0; r < c.new_height; ++r)
      for (unsigned q = 0; q < c.new_width * c.channels; ++q)
        largest_difference =
            std::max(largest_difference,
                     std::abs(rows[c.new_height - 1 - r][q] - expected[std::size_t{r} * c.new_width * c.channels + q]));
    EXPECT_EQ(largest_difference, 0) << c.why << " (" << c.width << " x " << c.height << " x " << c.channels << " to "
                                     << c.new_width << " x " << c.new_height << ")";
  }
}

}  // namespace
