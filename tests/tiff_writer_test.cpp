// The streamed TIFF writer: for every picture the library's save can write,
// the very same bytes, on any number of threads; BigTIFF where the classic
// layout runs out; and a save that fails keeps the earlier file.
#include "tiff_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "imageio.h"
#include "resample.h"
#include "test_support.h"
#include "tezmor/tezmor.h"
#include "tool_runner.h"
#include "workers.h"

using tezmor::common::worker_limit;
using tezmor::engine::rows_producer;
using tezmor::imageio::bitmap_rows;
using tezmor::imageio::is_min_is_white;
using tezmor::imageio::picture_of_bitmap;
using tezmor::imageio::resample_bspline;
using tezmor::imageio::save_bitmap_streamed;
using tezmor::lzw::lzw_codec_from_environment;
using tezmor::lzw::LzwCodec;
using tezmor::tiff::buffered_file_procs;
using tezmor::tiff::BufferedFile;
using tezmor::tiff::describe_picture;
using tezmor::tiff::keep_strips;
using tezmor::tiff::kept_block_bytes;
using tezmor::tiff::KeptStripReader;
using tezmor::tiff::KeptStrips;
using tezmor::tiff::open_tiff_for_writing;
using tezmor::tiff::plan_strips;
using tezmor::tiff::save_streamed;
using tezmor::tiff::SaveLimits;
using tezmor::tiff::SaveResult;
using tezmor::tiff::start_reading_kept_strips;
using tezmor::tiff::StripPlan;
using tezmor::tiff::TiffClientProcs;
using tezmor::tiff::TiffErrors;
using tezmor::tiff::TiffPicture;
using tezmor::tiff::write_kept_strips;

namespace {

enum class Kind { grey, min_is_white, colour };

// Noise, which fills the codec's string table and makes it start over, or a
// smooth ramp, whose long runs give long codes.
enum class Content { noise, ramp };

Bitmap picture_bitmap(unsigned width, unsigned height, Kind kind, Content content, unsigned dots_per_metre = 2835) {
  Bitmap bitmap = patterned_bitmap(width, height, kind == Kind::colour ? 24 : 8, width * 7 + height);
  if (kind == Kind::min_is_white) {
    RGBQUAD* palette = FreeImage_GetPalette(bitmap.get());
    for (int i = 0; i < 256; ++i)
      palette[i].rgbRed = palette[i].rgbGreen = palette[i].rgbBlue = static_cast<BYTE>(255 - i);
  }
  if (content == Content::ramp)
    for (unsigned row = 0; row < height; ++row) {
      BYTE* line = FreeImage_GetScanLine(bitmap.get(), static_cast<int>(row));
      for (unsigned b = 0; b < FreeImage_GetLine(bitmap.get()); ++b) line[b] = static_cast<BYTE>((b / 3 + row) / 4);
    }
  FreeImage_SetDotsPerMeterX(bitmap.get(), dots_per_metre);
  FreeImage_SetDotsPerMeterY(bitmap.get(), dots_per_metre / 2 + 7);
  return bitmap;
}

std::string library_save(const ScratchDirectory& directory, FIBITMAP* bitmap) {
  EXPECT_TRUE(FreeImage_Save(FIF_TIFF, bitmap, directory.file("library.tif").c_str(), 0));
  return directory.read("library.tif");
}

std::string streamed_save(const ScratchDirectory& directory, FIBITMAP* bitmap, unsigned threads) {
  EXPECT_TRUE(save_bitmap_streamed(bitmap, directory.file("streamed.tif").c_str(), threads));
  return directory.read("streamed.tif");
}

// The same picture through the C library, from rows as a caller holds them.
std::string api_save(const ScratchDirectory& directory, FIBITMAP* bitmap, unsigned threads) {
  const CallerPicture picture = caller_picture(bitmap, 3);
  EXPECT_EQ(tezmor_write_tiff(directory.file("api.tif").c_str(), picture.bytes.data(), picture.width, picture.height,
                              picture.stride, picture.channels, is_min_is_white(bitmap),
                              static_cast<std::int32_t>(FreeImage_GetDotsPerMeterX(bitmap)),
                              static_cast<std::int32_t>(FreeImage_GetDotsPerMeterY(bitmap)), threads),
            TEZMOR_OK);
  return directory.read("api.tif");
}

TEST(TiffWriter, WritesTheLibrarysBytes) {
  // Rows per strip are 8192 bytes' worth of scanlines, at least one.
  const struct {
    const char* what;
    unsigned width, height;
    Kind kind;
    Content content;
  } cases[] = {
      {"one pixel", 1, 1, Kind::grey, Content::noise},
      {"one colour pixel", 1, 1, Kind::colour, Content::ramp},
      {"one column", 1, 300, Kind::colour, Content::noise},
      {"one row", 300, 1, Kind::min_is_white, Content::noise},
      {"one row per strip", 3000, 90, Kind::colour, Content::noise},
      {"one row per strip, smooth", 3000, 90, Kind::colour, Content::ramp},
      {"two rows per strip, last strip one row", 4000, 33, Kind::grey, Content::ramp},
      {"many rows per strip, last strip shorter", 500, 1000, Kind::grey, Content::noise},
      {"many rows per strip, strips even", 500, 160, Kind::min_is_white, Content::ramp},
      {"five colour rows per strip, last shorter", 500, 702, Kind::colour, Content::ramp},
      {"a scanline longer than a chunk", 100000, 3, Kind::colour, Content::noise},
      // Strips this large go from the encoder straight into the file.
      {"scanlines of over 4 MiB", 1500000, 5, Kind::colour, Content::noise},
      {"grey scanlines of over 4 MiB, smooth", 4500000, 2, Kind::grey, Content::ramp},
      {"more chunks than workers", 2000, 1500, Kind::colour, Content::ramp},
  };
  ScratchDirectory directory;
  for (const auto& c : cases) {
    Bitmap bitmap = picture_bitmap(c.width, c.height, c.kind, c.content);
    const std::string expected = library_save(directory, bitmap.get());
    for (const unsigned threads : {1u, 3u, 15u})
      EXPECT_TRUE(streamed_save(directory, bitmap.get(), threads) == expected) << c.what << ", threads " << threads;
    EXPECT_TRUE(api_save(directory, bitmap.get(), 0) == expected) << c.what << ", through the C library";
  }
}

// The tool's results of a real picture: enlarged, reduced, and in grey.
TEST(TiffWriter, WritesTheLibrarysBytesForResultsOfARealPicture) {
  ScratchDirectory directory;
  Bitmap sample = owned_bitmap(FreeImage_Load(FIF_PNG, SAMPLE_PATH, 0));
  ASSERT_TRUE(sample);
  Bitmap grey = owned_bitmap(FreeImage_ConvertToGreyscale(sample.get()));
  for (FIBITMAP* source : {sample.get(), grey.get()}) {
    for (const double ratio : {1.7, 0.4}) {
      Bitmap result =
          owned_bitmap(resample_bspline(source, static_cast<std::uint32_t>(FreeImage_GetWidth(source) * ratio),
                                        static_cast<std::uint32_t>(FreeImage_GetHeight(source) * ratio)));
      ASSERT_TRUE(result);
      EXPECT_TRUE(streamed_save(directory, result.get(), 4) == library_save(directory, result.get()))
          << FreeImage_GetBPP(source) << "-bit, ratio " << ratio;
    }
  }
}

TEST(TiffWriter, ConvertsTheResolutionAsTheLibraryDoes) {
  // 0 to 19 dots per metre round to 0 dots per inch; 39370 is 1000 dpi; the
  // largest value loses digits in libtiff's float.
  ScratchDirectory directory;
  for (const unsigned dots_per_metre :
       {0u, 1u, 19u, 20u, 2000u, 2835u, 3937u, 6437u, 7500u, 39370u, 123456789u, 4294967295u}) {
    for (const Kind kind : {Kind::grey, Kind::colour}) {
      Bitmap bitmap = picture_bitmap(40, 30, kind, Content::noise, dots_per_metre);
      EXPECT_TRUE(streamed_save(directory, bitmap.get(), 2) == library_save(directory, bitmap.get()))
          << dots_per_metre << " dots per metre";
    }
  }
}

TEST(TiffWriter, RefusesBitmapsItCannotDescribe) {
  ScratchDirectory directory;
  Bitmap palette = picture_bitmap(4, 4, Kind::grey, Content::noise);
  FreeImage_GetPalette(palette.get())[3].rgbRed = 200;  // no longer a grey ramp
  // Grey, and min-is-white to the library's colour type, but no reversed ramp:
  // its indices are no levels, with white or black at 0.
  Bitmap mixed = picture_bitmap(4, 4, Kind::min_is_white, Content::noise);
  for (int i = 0; i < 128; ++i) {
    RGBQUAD& entry = FreeImage_GetPalette(mixed.get())[i];
    entry.rgbRed = entry.rgbGreen = entry.rgbBlue = static_cast<BYTE>(i);
  }
  ASSERT_EQ(FreeImage_GetColorType(mixed.get()), FIC_MINISWHITE);
  Bitmap rgba = patterned_bitmap(4, 4, 32);
  for (FIBITMAP* bitmap : {palette.get(), mixed.get(), rgba.get()})
    EXPECT_FALSE(save_bitmap_streamed(bitmap, directory.file("filtered.tif").c_str(), 2));
  const TiffPicture pictures[] = {
      {0, 5, 1, false, 0, 0}, {5, 0, 3, false, 0, 0}, {5, 5, 2, false, 0, 0}, {5, 5, 3, true, 0, 0}};
  for (const TiffPicture& picture : pictures)
    EXPECT_EQ(save_streamed(picture, directory.file("filtered.tif").c_str(), 2, rows_producer(bitmap_rows(rgba.get()))),
              SaveResult::not_written);
  EXPECT_TRUE(directory.names().empty());
}

// A producer that notes which rows it was asked for, on which worker, and
// whether two calls ever ran at once on one worker.
struct WatchedProducer {
  unsigned threads;
  std::uint32_t width, height;
  std::vector<std::atomic<int>> busy;      // per worker
  std::vector<std::atomic<int>> produced;  // per row
  std::atomic<bool> broke_a_promise{false};

  static void produce(void* context, unsigned worker, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                      std::size_t stride) {
    auto* self = static_cast<WatchedProducer*>(context);
    if (worker >= self->threads || first >= end || end > self->height) {
      self->broke_a_promise = true;
      return;
    }
    if (self->busy[worker]++ != 0) self->broke_a_promise = true;
    for (std::uint32_t row = first; row < end; ++row) {
      ++self->produced[row];
      std::memset(rows + (row - first) * stride, static_cast<int>(row), self->width);
    }
    --self->busy[worker];
  }
};

TEST(TiffWriter, AsksForEveryRowOnceWithinItsWorkers) {
  ScratchDirectory directory;
  // Grey, 2000 wide: 4 rows per strip, 32 strips per chunk, so 25 chunks.
  WatchedProducer producer{6, 2000, 3200, std::vector<std::atomic<int>>(6), std::vector<std::atomic<int>>(3200)};
  const TiffPicture picture = {producer.width, producer.height, 1, false, 0, 0};
  ASSERT_EQ(save_streamed(picture, directory.file("filtered.tif").c_str(), producer.threads,
                          {WatchedProducer::produce, &producer}),
            SaveResult::written);
  EXPECT_FALSE(producer.broke_a_promise);
  for (std::uint32_t row = 0; row < producer.height; ++row) ASSERT_EQ(producer.produced[row], 1) << "row " << row;
  // Row f of the file is the bitmap's scanline height-1-f.
  Bitmap back = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("filtered.tif").c_str(), 0));
  ASSERT_TRUE(back);
  EXPECT_EQ(FreeImage_GetScanLine(back.get(), 0)[0], static_cast<BYTE>(producer.height - 1));
  EXPECT_EQ(FreeImage_GetScanLine(back.get(), static_cast<int>(producer.height - 1))[0], 0);
}

// A wide grey picture asked for in pieces of columns: each piece's ends on
// the producer's grid, on a worker of its own, every column of every row
// once.
struct WatchedColumns {
  unsigned threads;
  std::uint32_t width, height, piece;
  std::vector<std::atomic<int>> busy;      // per worker
  std::vector<std::atomic<int>> produced;  // per row and piece
  std::atomic<bool> broke_a_promise{false};
  std::atomic<unsigned> workers_seen{0};  // a bit per worker that produced a piece
  // Where set, a piece waits until two workers have come with pieces, so
  // that pieces of one strip are produced on several workers if they can
  // be; after a first wait of 10 s in vain, none waits.
  bool wait_for_company = false;
  std::atomic<bool> alone{false};

  static std::uint8_t sample(std::uint32_t row, std::uint32_t column) {
    return static_cast<std::uint8_t>(row * 7 + column / 3 + (column * 2654435761u >> 29));
  }
  static void produce(void* context, unsigned, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                      std::size_t stride) {
    auto* self = static_cast<WatchedColumns*>(context);
    for (std::uint32_t row = first; row < end; ++row)
      for (std::uint32_t column = 0; column < self->width; ++column)
        rows[(row - first) * stride + column] = sample(row, column);
  }
  static void produce_columns(void* context, unsigned worker, std::uint32_t row, std::uint32_t first, std::uint32_t end,
                              std::uint8_t* bytes) {
    auto* self = static_cast<WatchedColumns*>(context);
    if (worker >= self->threads || row >= self->height || first >= end || end > self->width ||
        first % self->piece != 0 || (end % self->piece != 0 && end != self->width)) {
      self->broke_a_promise = true;
      return;
    }
    if (self->busy[worker]++ != 0) self->broke_a_promise = true;
    self->workers_seen |= 1u << worker;
    for (int waited = 0; self->wait_for_company && !self->alone && __builtin_popcount(self->workers_seen) < 2; ++waited)
      if (waited < 10000)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      else
        self->alone = true;
    for (std::uint32_t column = first; column < end; ++column) {
      if (column % self->piece == 0)
        ++self->produced[std::size_t{row} * (self->width / self->piece + 1) + column / self->piece];
      bytes[column - first] = sample(row, column);
    }
    --self->busy[worker];
  }
};

// Scanlines of over 4 MiB go to the file in pieces of columns whatever the
// bytes held for strips waiting for their turn: none (every strip waits for
// the file), about a piece, or plenty; the file is the one the same rows
// give whole.
TEST(TiffWriter, WritesWideStripsInPiecesWithinAnyBudget) {
  ScratchDirectory directory;
  const std::uint32_t width = 4400000, height = 7, piece = 1000;
  const TiffPicture picture = {width, height, 1, false, 0, 0};
  const unsigned threads = 4;
  std::string whole;
  {
    WatchedColumns rows{threads, width, height, piece, std::vector<std::atomic<int>>(threads), {}};
    ASSERT_EQ(save_streamed(picture, directory.file("whole.tif").c_str(), 1, {WatchedColumns::produce, &rows}),
              SaveResult::written);
    whole = directory.read("whole.tif");
  }
  for (const std::size_t held : {std::size_t{0}, std::size_t{300} << 10, std::size_t{64} << 20}) {
    WatchedColumns columns{threads,
                           width,
                           height,
                           piece,
                           std::vector<std::atomic<int>>(threads),
                           std::vector<std::atomic<int>>(std::size_t{height} * (width / piece + 1))};
    SaveLimits limits;
    limits.held_per_worker = held;
    ASSERT_EQ(
        save_streamed(picture, directory.file("pieces.tif").c_str(), threads,
                      {WatchedColumns::produce, &columns, nullptr, WatchedColumns::produce_columns, piece}, {}, limits),
        SaveResult::written);
    EXPECT_FALSE(columns.broke_a_promise) << held << " bytes held";
    // libtiff's codec takes whole scanlines, which are then produced whole.
    const bool in_pieces = lzw_codec_from_environment() == LzwCodec::tezmor;
    for (std::uint32_t row = 0; in_pieces && row < height; ++row)
      for (std::uint32_t p = 0; p < (width + piece - 1) / piece; ++p)
        ASSERT_EQ(columns.produced[std::size_t{row} * (width / piece + 1) + p], 1) << "row " << row << ", piece " << p;
    EXPECT_TRUE(directory.read("pieces.tif") == whole) << held << " bytes held";
  }
}

// A single scanline too wide to be held whole, on several workers: those
// without a strip of their own produce its pieces ahead of the one that
// compresses it, each piece once, and the file is the one a single worker
// writes.
TEST(TiffWriter, SharesOutTheOneWideStripsPieces) {
  if (lzw_codec_from_environment() != LzwCodec::tezmor) GTEST_SKIP() << "libtiff's codec takes whole scanlines";
  const unsigned threads = 4;
  if (worker_limit(threads) < 2) GTEST_SKIP() << "one usable processor";
  ScratchDirectory directory;
  const std::uint32_t width = 4400000, piece = 1000;
  const TiffPicture picture = {width, 1, 1, false, 0, 0};
  WatchedColumns alone{
      1, width, 1, piece, std::vector<std::atomic<int>>(1), std::vector<std::atomic<int>>(width / piece + 1)};
  ASSERT_EQ(save_streamed(picture, directory.file("alone.tif").c_str(), 1,
                          {WatchedColumns::produce, &alone, nullptr, WatchedColumns::produce_columns, piece}),
            SaveResult::written);
  WatchedColumns shared{threads,
                        width,
                        1,
                        piece,
                        std::vector<std::atomic<int>>(threads),
                        std::vector<std::atomic<int>>(width / piece + 1)};
  shared.wait_for_company = true;
  ASSERT_EQ(save_streamed(picture, directory.file("shared.tif").c_str(), threads,
                          {WatchedColumns::produce, &shared, nullptr, WatchedColumns::produce_columns, piece}),
            SaveResult::written);
  EXPECT_FALSE(shared.broke_a_promise);
  EXPECT_GE(__builtin_popcount(shared.workers_seen), 2);
  for (std::uint32_t p = 0; p < (width + piece - 1) / piece; ++p) ASSERT_EQ(shared.produced[p], 1) << "piece " << p;
  EXPECT_TRUE(directory.read("shared.tif") == directory.read("alone.tif"));
}

// --- Beyond the classic layout ----------------------------------------------

bool is_big_tiff(const std::string& file) { return file.size() > 4 && file.compare(0, 4, "II\x2B\0", 4) == 0; }

std::string save_within(const ScratchDirectory& directory, FIBITMAP* bitmap, std::uint64_t classic_limit,
                        unsigned threads) {
  TiffPicture picture;
  EXPECT_TRUE(picture_of_bitmap(bitmap, &picture));
  SaveLimits limits;
  limits.classic_limit = classic_limit;
  EXPECT_EQ(save_streamed(picture, directory.file("streamed.tif").c_str(), threads, rows_producer(bitmap_rows(bitmap)),
                          {}, limits),
            SaveResult::written);
  return directory.read("streamed.tif");
}

TEST(TiffWriter, WritesBigTiffWhereTheClassicFileWouldPassTheLimit) {
  ScratchDirectory directory;
  // Strips through chunks, and strips so large that they go straight to the file.
  for (const auto& [width, height] : {std::pair{600u, 400u}, std::pair{1500000u, 3u}}) {
    Bitmap bitmap = picture_bitmap(width, height, Kind::colour, Content::noise);
    const std::string classic = library_save(directory, bitmap.get());
    // A limit the file just fits keeps the classic file; one byte less, or one
    // that the strips alone pass, gives BigTIFF.
    EXPECT_TRUE(save_within(directory, bitmap.get(), classic.size(), 4) == classic);
    for (const std::uint64_t limit : {std::uint64_t{classic.size() - 1}, std::uint64_t{classic.size() / 3}}) {
      for (const unsigned threads : {1u, 4u}) {
        const std::string big = save_within(directory, bitmap.get(), limit, threads);
        EXPECT_TRUE(is_big_tiff(big)) << "limit " << limit;
        Bitmap back = owned_bitmap(FreeImage_Load(FIF_TIFF, directory.file("streamed.tif").c_str(), 0));
        ASSERT_TRUE(back) << "limit " << limit;
        EXPECT_EQ(pixel_bytes(back.get()), pixel_bytes(bitmap.get()));
        EXPECT_EQ(FreeImage_GetDotsPerMeterX(back.get()), FreeImage_GetDotsPerMeterX(bitmap.get()));
      }
    }
  }
}

TEST(TiffWriter, GoesOnAsBigTiffFromTheStripsTheClassicFileKept) {
  ScratchDirectory directory;
  for (const auto& [width, height] : {std::pair{600u, 400u}, std::pair{1500000u, 3u}}) {
    Bitmap bitmap = picture_bitmap(width, height, Kind::colour, Content::noise);
    const std::uint64_t classic_size = library_save(directory, bitmap.get()).size();
    // Past the header at once: every strip computed for the BigTIFF file.
    const std::string computed = save_within(directory, bitmap.get(), 9, 1);
    ASSERT_TRUE(is_big_tiff(computed));
    // Every strip kept but the directory passing the limit, some kept (more
    // than the blocks read ahead), a few.
    for (const std::uint64_t limit : {classic_size - 1, classic_size / 3, classic_size / 50})
      for (const unsigned threads : {1u, 4u})
        EXPECT_TRUE(save_within(directory, bitmap.get(), limit, threads) == computed)
            << width << " wide, limit " << limit << ", " << threads << " threads";
  }
}

// The file as libtiff sees it with every write in the file at once: no
// buffer holds a write back until after the reads it would spoil.
struct UnbufferedFile {
  int descriptor;
  std::uint64_t position = 0, size = 0;  // size: the end of what this TIFF wrote

  static UnbufferedFile* of(thandle_t handle) { return static_cast<UnbufferedFile*>(handle); }
  // libtiff reads nothing back of a file it writes.
  static tmsize_t read(thandle_t, void*, tmsize_t) { return -1; }
  static tmsize_t write(thandle_t handle, void* data, tmsize_t size) {
    UnbufferedFile* file = of(handle);
    if (pwrite(file->descriptor, data, static_cast<std::size_t>(size), static_cast<off_t>(file->position)) != size)
      return -1;
    file->position += static_cast<std::uint64_t>(size);
    file->size = std::max(file->size, file->position);
    return size;
  }
  static toff_t seek(thandle_t handle, toff_t offset, int origin) {
    UnbufferedFile* file = of(handle);
    const std::uint64_t base = origin == SEEK_END ? file->size : origin == SEEK_CUR ? file->position : 0;
    return file->position = base + offset;
  }
  static int close(thandle_t) { return 0; }
  static toff_t size_of(thandle_t handle) { return of(handle)->size; }
};

// The kept strips rewritten 8 bytes further on over themselves, each write
// in the file at once: they come out as they went in only if every byte is
// read before a write reaches it, at the BigTIFF header and at each of the
// read blocks' ends. The strips lie within a block, across one end, across
// several, and end mid-block.
TEST(TiffWriter, ReadsKeptStripsAheadOfTheirRewriting) {
  ScratchDirectory directory;
  const std::size_t strip_sizes[] = {100000, 700000, 2500000, 300, kept_block_bytes, 9, 400000, 123457};
  const std::uint32_t strips = std::size(strip_sizes);
  // 8192 grey pixels a row: one row a strip.
  const TiffPicture picture = {8192, strips, 1, false, 2835, 2835};
  std::vector<std::uint8_t> bytes;
  std::uint32_t state = 12345;
  for (const std::size_t size : strip_sizes)
    for (std::size_t b = 0; b < size; ++b)
      bytes.push_back(static_cast<std::uint8_t>((state = state * 1103515245 + 12345) >> 16));

  const int descriptor = open(directory.file("kept.tif").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(descriptor, 0);
  TiffErrors errors;
  BufferedFile output{descriptor, nullptr, {}};
  TIFF* classic = open_tiff_for_writing(&output, buffered_file_procs, false, &errors);
  ASSERT_TRUE(classic);
  const std::uint32_t rows_per_strip = describe_picture(classic, picture);
  ASSERT_EQ(rows_per_strip, 1u);
  const StripPlan plan = plan_strips(picture, rows_per_strip, 1, 0);
  std::uint8_t* strip_start = bytes.data();
  for (std::uint32_t strip = 0; strip < strips; strip_start += strip_sizes[strip++])
    ASSERT_EQ(TIFFWriteRawStrip(classic, strip, strip_start, static_cast<tmsize_t>(strip_sizes[strip])),
              static_cast<tmsize_t>(strip_sizes[strip]));
  KeptStrips kept;
  ASSERT_TRUE(keep_strips(classic, &output, plan, plan.chunks, &kept));
  TIFFCleanup(classic);
  ASSERT_EQ(kept.strip_bytes.size(), strips);

  KeptStripReader reader;
  ASSERT_TRUE(start_reading_kept_strips(&reader, descriptor, &kept));
  UnbufferedFile file{descriptor};
  const TiffClientProcs unbuffered = {UnbufferedFile::read, UnbufferedFile::write, UnbufferedFile::seek,
                                      UnbufferedFile::close, UnbufferedFile::size_of};
  TIFF* big = open_tiff_for_writing(&file, unbuffered, true, &errors);
  ASSERT_TRUE(big);
  ASSERT_EQ(describe_picture(big, picture), rows_per_strip);
  EXPECT_TRUE(write_kept_strips(big, &reader, kept));
  EXPECT_EQ(TIFFGetStrileOffset(big, 0), 16u);
  TIFFCleanup(big);
  close(descriptor);
  EXPECT_FALSE(errors.seen);

  const std::string written = directory.read("kept.tif").substr(16, bytes.size());
  ASSERT_EQ(written.size(), bytes.size());
  const auto differs =
      std::mismatch(bytes.begin(), bytes.end(), written.begin(),
                    [](std::uint8_t kept_byte, char byte) { return kept_byte == static_cast<std::uint8_t>(byte); });
  EXPECT_EQ(differs.first - bytes.begin(), static_cast<std::ptrdiff_t>(bytes.size())) << "the first byte that differs";
}

// --- Failures ------------------------------------------------------------------

const char earlier[] = "earlier result";

// Runs `save` in a child with a file size limit of `limit` bytes, and
// returns whether it succeeded (SIGXFSZ ignored, so writes fail with EFBIG).
bool saved_under_file_size_limit(rlim_t limit, FIBITMAP* bitmap, const std::string& name) {
  const pid_t child = fork();
  if (child == 0) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit file_size = {limit, limit};
    setrlimit(RLIMIT_FSIZE, &file_size);
    _exit(save_bitmap_streamed(bitmap, name.c_str(), 4) ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(TiffWriterFaults, AFailedWriteLeavesTheEarlierFile) {
  ScratchDirectory directory;
  Bitmap bitmap = picture_bitmap(1500, 400, Kind::colour, Content::noise);
  const std::string expected = library_save(directory, bitmap.get());
  std::remove(directory.file("library.tif").c_str());
  directory.write("filtered.tif", earlier);
  // Cut in the strips, in the directory, and at the last byte of the file.
  for (const rlim_t limit : {rlim_t{100000}, rlim_t{expected.size() - 100}, rlim_t{expected.size() - 1}}) {
    EXPECT_FALSE(saved_under_file_size_limit(limit, bitmap.get(), directory.file("filtered.tif"))) << limit;
    EXPECT_EQ(directory.read("filtered.tif"), earlier);
    EXPECT_EQ(directory.names(), std::set<std::string>{"filtered.tif"});
  }
  EXPECT_TRUE(saved_under_file_size_limit(expected.size(), bitmap.get(), directory.file("filtered.tif")));
  EXPECT_TRUE(directory.read("filtered.tif") == expected);
}

// Rows that, once the save asks for its first ones, leave the process (when
// `limit` is set) a megabyte of address space beyond what it has mapped.
struct RowsUnderALimit {
  std::uint32_t width;
  bool limit;

  static void produce(void* context, unsigned, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                      std::size_t stride) {
    auto* self = static_cast<RowsUnderALimit*>(context);
    if (self->limit) {
      const rlim_t bytes = mapped_bytes() + (rlim_t{1} << 20);
      const rlimit limit{bytes, bytes};
      setrlimit(RLIMIT_AS, &limit);
      self->limit = false;
    }
    for (std::uint32_t row = first; row < end; ++row)
      for (std::uint32_t column = 0; column < self->width; ++column)
        rows[(row - first) * stride + column] = static_cast<std::uint8_t>(row * 7 + column / 5);
  }
};

// Memory that runs out once the workers are ready fails no save: each
// encoder took what its strips need, libtiff's codec its TIFF of their
// shape too, while the workers were prepared. Scanlines of 3 MB, more than
// the megabyte left.
TEST(TiffWriterFaults, EncodersAskForNoMemoryOnceTheWorkersAreReady) {
  if (tool_is_sanitized()) GTEST_SKIP() << "the sanitizers reserve more address space than any limit here";
  ScratchDirectory directory;
  const TiffPicture picture = {3000000, 4, 1, false, 2835, 2835};
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    RowsUnderALimit rows{picture.width, true};
    const SaveResult result =
        save_streamed(picture, directory.file("limited.tif").c_str(), 1, {RowsUnderALimit::produce, &rows});
    _exit(result == SaveResult::written ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  RowsUnderALimit rows{picture.width, false};
  ASSERT_EQ(save_streamed(picture, directory.file("free.tif").c_str(), 1, {RowsUnderALimit::produce, &rows}),
            SaveResult::written);
  EXPECT_TRUE(directory.read("limited.tif") == directory.read("free.tif"));
}

// A sync in the background that fails is told at the end: the file's own
// final sync would not tell that error again. A pipe cannot be synced.
TEST(TiffWriter, BackgroundSyncKeepsItsErrorForTheEnd) {
  ScratchDirectory directory;
  int pipe_ends[2];
  ASSERT_EQ(pipe(pipe_ends), 0);
  const int file = open(directory.file("synced").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(file, 0);
  const struct {
    const char* what;
    int descriptor;
    int error;
  } table[] = {{"a file", file, 0}, {"a pipe", pipe_ends[1], EINVAL}};
  for (const auto& c : table) {
    tezmor::tiff::BackgroundSync sync(c.descriptor);
    for (int step = 0; step < 3; ++step) sync.written(tezmor::tiff::sync_step_bytes);
    EXPECT_EQ(sync.finish(), c.error) << c.what;
    EXPECT_EQ(sync.finish(), c.error) << c.what << ", asked again";
  }
  close(file);
  close(pipe_ends[0]);
  close(pipe_ends[1]);
}

}  // namespace
