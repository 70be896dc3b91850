// The front end's pure pieces: the output size from the ratio, the framing of
// the library's messages, and the expansion of palettised sources.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "driver.h"
#include "imageio.h"

using tezmor::driver::parse_ratio;
using tezmor::driver::report_library_message;
using tezmor::imageio::expand_palette;
using tezmor::imageio::ExpandedPalette;
using tezmor::imageio::Expansion;
using tezmor::resample::output_size;
using tezmor::resample::OutputSize;
using tezmor::resample::SizeCheck;

namespace {

TEST(OutputSize, TruncatesTheProductsAndRefusesWhatCannotBeAllocated) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const struct {
    double ratio;
    std::uint32_t width, height;
    SizeCheck check;
    std::uint32_t new_width, new_height;
  } table[] = {
      {0.5, 5, 5, SizeCheck::fits, 2, 2},  // 2.5 truncates to 2
      {1.5, 3, 7, SizeCheck::fits, 4, 10},
      {0.29, 100, 100, SizeCheck::fits, 28, 28},  // 28.999999999999996
      {1, 2147483647u, 1, SizeCheck::fits, 2147483647u, 1},
      {0.5, 4294967295u, 3, SizeCheck::fits, 2147483647u, 1},  // 2147483647.5 truncates into range
      {1, 4294967295u, 1, SizeCheck::oversized, 0, 0},
      {1e30, 2, 2, SizeCheck::oversized, 0, 0},
      {0.001, 100, 10, SizeCheck::empty, 0, 0},
      {0.05, 100, 10, SizeCheck::empty, 5, 0},
      {0, 4, 4, SizeCheck::ratio_not_positive, 0, 0},
      {-1, 4, 4, SizeCheck::ratio_not_positive, 0, 0},
      {-0.0, 4, 4, SizeCheck::ratio_not_positive, 0, 0},
      {nan, 4, 4, SizeCheck::ratio_not_positive, 0, 0},
      {inf, 4, 4, SizeCheck::oversized, 0, 0},  // a decimal number past the largest double
      {std::numeric_limits<double>::denorm_min(), 4294967295u, 1, SizeCheck::empty, 0, 0},
  };
  for (const auto& row : table) {
    const OutputSize size = output_size(row.ratio, row.width, row.height);
    EXPECT_EQ(size.check, row.check) << row.ratio << " on " << row.width << " x " << row.height;
    if (row.check == SizeCheck::fits || row.check == SizeCheck::empty) {
      EXPECT_EQ(size.width, row.new_width) << row.ratio;
      EXPECT_EQ(size.height, row.new_height) << row.ratio;
    }
  }
}

// Decimal notation only, as the manual describes it; what the C conversion
// reads beyond that (hexadecimal, infinities, not-a-number) is no number.
TEST(ParseRatio, ReadsTheLongestDecimalPrefix) {
  const double inf = std::numeric_limits<double>::infinity(), tiny = std::numeric_limits<double>::denorm_min();
  const struct {
    const char* text;
    double ratio;
  } table[] = {
      {"2x", 2},        {"x2", 0},          {" \t\n0.25", 0.25}, {"1e1", 10},       {"+.5", 0.5},   {"-2.", -2},
      {"1.5E-1", 0.15}, {"2e", 2},          {"2e+x", 2},         {"1d2", 1},        {"0x10", 0},    {"0X1p1", 0},
      {"inf", 0},       {"-infinity", 0},   {"nan", 0},          {".", 0},          {"1e400", inf}, {"-1e400", -inf},
      {"1e-400", tiny}, {"-1e-400", -tiny}, {"0e-400", 0},       {"0.000e-400", 0},
  };
  for (const auto& row : table) EXPECT_EQ(parse_ratio(row.text), row.ratio) << row.text;
}

TEST(LibraryMessages, AreFramedWithTheFormatName) {
  const struct {
    FREE_IMAGE_FORMAT format;
    const char* message;
    const char* shown;
  } table[] = {
      {FIF_PNG, "bad CRC", "\n*** PNG Format\nbad CRC ***\n"},
      {FIF_UNKNOWN, "no format", "\n*** (null) Format\nno format ***\n"},
      {FIF_TIFF, "100% \\ %s %n", "\n*** TIFF Format\n100% \\ %s %n ***\n"},  // written verbatim
      {FIF_JPEG, "two\nlines", "\n*** JPEG Format\ntwo\nlines ***\n"},
  };
  for (const auto& row : table) {
    testing::internal::CaptureStdout();
    report_library_message(row.format, row.message);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), row.shown);
  }
}

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&FreeImage_Unload)>;

Bitmap palettised(const RGBQUAD (&entries)[4]) {
  Bitmap bitmap(FreeImage_Allocate(5, 2, 8), FreeImage_Unload);
  RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
  for (int i = 0; i < 256; ++i) palette[i] = entries[i % 4];
  for (unsigned r = 0; r < 2; ++r)
    for (unsigned q = 0; q < 5; ++q) FreeImage_GetScanLine(bitmap.get(), r)[q] = static_cast<BYTE>(r * 5 + q);
  FreeImage_SetDotsPerMeterX(bitmap.get(), 111);
  FreeImage_SetDotsPerMeterY(bitmap.get(), 222);
  return bitmap;
}

TEST(ExpandPalette, GivesEachPixelItsEntry) {
  // Entries as blue, green, red, reserved.
  const RGBQUAD colours[4] = {{10, 20, 30, 0}, {40, 50, 60, 0}, {70, 80, 90, 0}, {1, 2, 3, 0}};
  Bitmap colour = palettised(colours);
  const ExpandedPalette expansion = expand_palette(colour.get());
  EXPECT_EQ(expansion.outcome, Expansion::expanded);
  Bitmap expanded(expansion.bitmap, FreeImage_Unload);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(FreeImage_GetBPP(expanded.get()), 24u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterX(expanded.get()), 111u);
  EXPECT_EQ(FreeImage_GetDotsPerMeterY(expanded.get()), 222u);
  RGBQUAD pixel{};
  ASSERT_TRUE(FreeImage_GetPixelColor(expanded.get(), 1, 1, &pixel));  // index 6: entry 2
  EXPECT_EQ(pixel.rgbBlue, 70);
  EXPECT_EQ(pixel.rgbGreen, 80);
  EXPECT_EQ(pixel.rgbRed, 90);

  const RGBQUAD greys[4] = {{200, 200, 200, 0}, {0, 0, 0, 0}, {90, 90, 90, 0}, {17, 17, 17, 0}};
  Bitmap grey = palettised(greys);
  ASSERT_EQ(FreeImage_GetColorType(grey.get()), FIC_PALETTE);
  expanded.reset(expand_palette(grey.get()).bitmap);
  ASSERT_TRUE(expanded);
  EXPECT_EQ(FreeImage_GetBPP(expanded.get()), 8u);
  EXPECT_EQ(FreeImage_GetColorType(expanded.get()), FIC_MINISBLACK);
  EXPECT_EQ(FreeImage_GetScanLine(expanded.get(), 1)[1], 90);  // index 6: entry 2
  EXPECT_EQ(FreeImage_GetScanLine(expanded.get(), 0)[3], 17);  // index 3: entry 3
}

TEST(ExpandPalette, LeavesGreyAndColourSourcesAlone) {
  Bitmap ramp(FreeImage_Allocate(3, 3, 8), FreeImage_Unload);
  RGBQUAD* palette = FreeImage_GetPalette(ramp.get());
  for (int i = 0; i < 256; ++i)
    palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  Bitmap colour(FreeImage_Allocate(3, 3, 24), FreeImage_Unload);
  for (FIBITMAP* alone : {ramp.get(), colour.get()}) {
    const ExpandedPalette expansion = expand_palette(alone);
    EXPECT_EQ(expansion.outcome, Expansion::unneeded) << (alone == ramp.get() ? "min-is-white" : "colour");
    EXPECT_EQ(expansion.bitmap, nullptr);
  }
}

}  // namespace
