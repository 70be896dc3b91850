// The hand-over of a decoded bitmap from the decoding process to the tool:
// every kind of bitmap comes back as it went, wrapped in place, and a block
// that is cut short or names what the library does not have is refused; a
// load that fails says why, with the library's messages, and writes nothing.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "imageio.h"
#include "tool_runner.h"

using tezmor::imageio::hand_over_bitmap;
using tezmor::imageio::load_image;
using tezmor::imageio::LoadFailure;
using tezmor::imageio::LoadResult;
using tezmor::imageio::release_image;
using tezmor::imageio::wrap_decoded_block;

namespace {

// The block that hand_over_bitmap writes, read back whole.
std::vector<BYTE> handed_over(FIBITMAP* bitmap) {
  const int descriptor = memfd_create("handover-test", MFD_CLOEXEC);
  EXPECT_TRUE(hand_over_bitmap(bitmap, descriptor));
  std::vector<BYTE> block(static_cast<std::size_t>(lseek(descriptor, 0, SEEK_END)));
  EXPECT_EQ(pread(descriptor, block.data(), block.size(), 0), static_cast<ssize_t>(block.size()));
  close(descriptor);
  return block;
}

TEST(HandOver, EveryKindOfBitmapComesBackAsItWent) {
  const struct {
    FREE_IMAGE_TYPE type;
    int width, height, bpp;
  } kinds[] = {
      {FIT_BITMAP, 7, 5, 8},        {FIT_BITMAP, 9, 4, 24}, {FIT_BITMAP, 13, 3, 1}, {FIT_BITMAP, 5, 6, 4},
      {FIT_BITMAP, 6, 2, 16},       {FIT_BITMAP, 3, 3, 32}, {FIT_UINT16, 4, 4, 16}, {FIT_RGBF, 2, 5, 96},
      {FIT_BITMAP, 1000, 3000, 24},  // pixels handed over in several pieces
  };
  for (const auto& kind : kinds) {
    Bitmap original = owned_bitmap(FreeImage_AllocateT(kind.type, kind.width, kind.height, kind.bpp));
    const unsigned line_bytes = FreeImage_GetLine(original.get());
    for (int row = 0; row < kind.height; ++row)
      for (unsigned b = 0; b < line_bytes; ++b)
        FreeImage_GetScanLine(original.get(), row)[b] = static_cast<BYTE>(row * 31 + b * 7);
    if (RGBQUAD* palette = FreeImage_GetPalette(original.get()))
      for (unsigned i = 0; i < FreeImage_GetColorsUsed(original.get()); ++i)
        palette[i] = {static_cast<BYTE>(i), static_cast<BYTE>(i * 2), static_cast<BYTE>(255 - i), 0};
    FreeImage_SetDotsPerMeterX(original.get(), 2835);
    FreeImage_SetDotsPerMeterY(original.get(), 3937);
    // hand_over_bitmap gives the pages it has written back; compare with a copy.
    Bitmap expected = owned_bitmap(FreeImage_Clone(original.get()));

    std::vector<BYTE> block = handed_over(original.get());
    Bitmap wrapped = owned_bitmap(wrap_decoded_block(block.data(), block.size()));
    ASSERT_TRUE(wrapped) << kind.bpp;
    EXPECT_GE(FreeImage_GetBits(wrapped.get()), block.data());
    EXPECT_LT(FreeImage_GetBits(wrapped.get()), block.data() + block.size()) << "wrapped in place";
    EXPECT_EQ(FreeImage_GetImageType(wrapped.get()), kind.type);
    EXPECT_EQ(FreeImage_GetWidth(wrapped.get()), FreeImage_GetWidth(expected.get()));
    EXPECT_EQ(FreeImage_GetHeight(wrapped.get()), FreeImage_GetHeight(expected.get()));
    EXPECT_EQ(FreeImage_GetBPP(wrapped.get()), FreeImage_GetBPP(expected.get()));
    EXPECT_EQ(FreeImage_GetPitch(wrapped.get()), FreeImage_GetPitch(expected.get()));
    EXPECT_EQ(FreeImage_GetColorType(wrapped.get()), FreeImage_GetColorType(expected.get())) << kind.bpp;
    EXPECT_EQ(FreeImage_GetRedMask(wrapped.get()), FreeImage_GetRedMask(expected.get()));
    EXPECT_EQ(FreeImage_GetGreenMask(wrapped.get()), FreeImage_GetGreenMask(expected.get()));
    EXPECT_EQ(FreeImage_GetDotsPerMeterX(wrapped.get()), 2835u);
    EXPECT_EQ(FreeImage_GetDotsPerMeterY(wrapped.get()), 3937u);
    ASSERT_EQ(FreeImage_GetColorsUsed(wrapped.get()), FreeImage_GetColorsUsed(expected.get()));
    if (FreeImage_GetColorsUsed(expected.get()) > 0) {
      EXPECT_EQ(std::memcmp(FreeImage_GetPalette(wrapped.get()), FreeImage_GetPalette(expected.get()),
                            FreeImage_GetColorsUsed(expected.get()) * sizeof(RGBQUAD)),
                0);
    }
    for (int row = 0; row < kind.height; ++row)
      ASSERT_EQ(std::memcmp(FreeImage_GetScanLine(wrapped.get(), row), FreeImage_GetScanLine(expected.get(), row),
                            line_bytes),
                0)
          << "scanline " << row << " of a " << kind.bpp << "-bit bitmap";
  }
}

TEST(HandOver, RefusesBlocksThatDoNotHoldWhatTheyClaim) {
  Bitmap original = patterned_bitmap(40, 30, 24);
  const std::vector<BYTE> whole = handed_over(original.get());
  for (std::size_t size : {std::size_t{0}, std::size_t{40}, std::size_t{4095}, std::size_t{4096}, whole.size() - 1}) {
    std::vector<BYTE> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(size));
    EXPECT_EQ(wrap_decoded_block(cut.data(), cut.size()), nullptr) << "cut to " << size << " bytes";
  }
  // Any change to the header's leading bytes, the mark of a whole block, is refused.
  for (std::size_t offset = 0; offset < 8; ++offset) {
    std::vector<BYTE> changed = whole;
    changed[offset] ^= 0x20;
    EXPECT_EQ(wrap_decoded_block(changed.data(), changed.size()), nullptr) << offset;
  }
  // An empty block: what a child leaves when it dies before handing anything over.
  std::vector<BYTE> zeros(whole.size(), 0);
  EXPECT_EQ(wrap_decoded_block(zeros.data(), zeros.size()), nullptr);
}

// The decoding process writes nothing; what the tool shows of a load is all
// in its result, however the decoder ended.
TEST(Loading, ReturnsWhyAndWhatTheLibrarySaidAndWritesNothing) {
  ScratchDirectory directory;
  Bitmap picture = patterned_bitmap(32, 32, 24);
  ASSERT_TRUE(FreeImage_Save(FIF_PNG, picture.get(), directory.file("whole.png").c_str(), 0));
  const std::string png = directory.read("whole.png");
  directory.write("cut.png", png.substr(0, png.size() / 2));
  directory.write("notes.txt", "no picture\n");
  const struct {
    const char* name;
    LoadFailure failure;
    const char* first_message;  // null for none
  } table[] = {
      {"whole.png", LoadFailure::none, nullptr},
      {"cut.png", LoadFailure::not_found, ""},  // the decoder's own words
      {"missing.png", LoadFailure::not_found, "FreeImage_Load: failed to open file "},
      {"notes.txt", LoadFailure::not_readable, nullptr},
  };
  for (const auto& c : table) {
    const std::string path = directory.file(c.name);
    testing::internal::CaptureStdout();
    const LoadResult loaded = load_image(path.c_str(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
    EXPECT_EQ(loaded.failure, c.failure) << c.name;
    EXPECT_EQ(loaded.bitmap != nullptr, c.failure == LoadFailure::none) << c.name;
    if (c.first_message) {
      ASSERT_FALSE(loaded.messages.empty()) << c.name;
      EXPECT_EQ(loaded.messages[0].format, FIF_PNG) << c.name;
      EXPECT_EQ(loaded.messages[0].text.rfind(c.first_message, 0), 0u) << loaded.messages[0].text;
    } else {
      EXPECT_TRUE(loaded.messages.empty()) << c.name;
    }
    release_image(loaded.bitmap);
  }
}

// A file is read as the library reads it by its name: the same bitmap for
// decoders that read a byte per call, a row per call or large blocks, that
// seek, and that read across the reader's buffer of 64 KiB.
TEST(Loading, ReadsAFileAsTheLibraryReadsIt) {
  ScratchDirectory directory;
  Bitmap colour = patterned_bitmap(300, 250, 24);
  Bitmap palette = owned_bitmap(FreeImage_ColorQuantize(colour.get(), FIQ_WUQUANT));
  Bitmap grey = owned_bitmap(FreeImage_ConvertToGreyscale(colour.get()));
  ASSERT_TRUE(palette && grey);
  const struct {
    const char* name;
    FIBITMAP* picture;
    FREE_IMAGE_FORMAT format;
    int save_flags;
  } table[] = {
      {"raw.ppm", colour.get(), FIF_PPMRAW, PNM_SAVE_RAW},
      {"text.ppm", colour.get(), FIF_PPM, PNM_SAVE_ASCII},
      {"grey.pgm", grey.get(), FIF_PGMRAW, PNM_SAVE_RAW},
      {"colour.bmp", colour.get(), FIF_BMP, 0},
      {"palette.bmp", palette.get(), FIF_BMP, 0},
      {"rle.tga", colour.get(), FIF_TARGA, TARGA_SAVE_RLE},
      {"colour.png", colour.get(), FIF_PNG, 0},
      {"colour.jpg", colour.get(), FIF_JPEG, 0},
      {"colour.tif", colour.get(), FIF_TIFF, TIFF_LZW},
      {"palette.gif", palette.get(), FIF_GIF, 0},
  };
  for (const auto& c : table) {
    const std::string path = directory.file(c.name);
    ASSERT_TRUE(FreeImage_Save(c.format, c.picture, path.c_str(), c.save_flags)) << c.name;
    Bitmap expected = owned_bitmap(FreeImage_Load(FreeImage_GetFileType(path.c_str(), 0), path.c_str(), 0));
    ASSERT_TRUE(expected) << c.name;
    const LoadResult loaded = load_image(path.c_str(), 0);
    ASSERT_NE(loaded.bitmap, nullptr) << c.name;
    EXPECT_EQ(FreeImage_GetWidth(loaded.bitmap), FreeImage_GetWidth(expected.get())) << c.name;
    EXPECT_EQ(FreeImage_GetHeight(loaded.bitmap), FreeImage_GetHeight(expected.get())) << c.name;
    EXPECT_EQ(FreeImage_GetBPP(loaded.bitmap), FreeImage_GetBPP(expected.get())) << c.name;
    EXPECT_TRUE(pixel_bytes(loaded.bitmap) == pixel_bytes(expected.get())) << c.name;
    if (FreeImage_GetPalette(expected.get())) {
      const std::size_t palette_bytes = FreeImage_GetColorsUsed(expected.get()) * sizeof(RGBQUAD);
      EXPECT_EQ(std::memcmp(FreeImage_GetPalette(loaded.bitmap), FreeImage_GetPalette(expected.get()), palette_bytes),
                0)
          << c.name;
    }
    release_image(loaded.bitmap);
  }
}

}  // namespace
