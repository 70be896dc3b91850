// tezmor's LZW codec against libtiff's, byte for byte, over strips chosen so
// that between them they take every path of libtiff's rules: each code
// width, the table's fill, clears for a falling ratio, the strip ending as
// the codes widen or the table fills, and the predictor on 1 to 4 samples.
// Each case also reads the code stream back to check that it does take the
// path it is there for.
#include "lzw_encoder.h"

#include <FreeImage.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

using tezmor::lzw::lzw_codec_from_environment;
using tezmor::lzw::lzw_compressed_bound;
using tezmor::lzw::LzwCodec;
using tezmor::lzw::LzwSink;
using tezmor::lzw::LzwStripEncoder;
using tezmor::lzw::StripRows;
using tezmor::lzw::StripShape;

namespace {

using Bytes = std::vector<std::uint8_t>;

// What a strip's code stream shows of the rules it was written by.
struct CodeStream {
  unsigned widest = 0;
  unsigned fills = 0;         // clears when the table was full
  unsigned early_clears = 0;  // clears before, for the ratio
  bool ended = false;         // by the end code, at the last whole byte
};

CodeStream read_codes(const Bytes& bytes) {
  CodeStream stream;
  std::uint64_t bit = 0;
  unsigned width = 9, next_free = 258;
  bool opened = false;
  while (bit + width <= bytes.size() * 8) {
    unsigned code = 0;
    for (unsigned k = 0; k < width; ++k, ++bit) code = code << 1 | (bytes[bit / 8] >> (7 - bit % 8) & 1);
    stream.widest = std::max(stream.widest, width);
    if (code == 257) {
      stream.ended = bit + 7 >= bytes.size() * 8;
      break;
    }
    if (code == 256) {
      if (next_free == 4094)
        ++stream.fills;
      else if (opened)
        ++stream.early_clears;
      opened = true;
      width = 9, next_free = 258;
      continue;
    }
    // Each code but a clear gives the encoder's table one more string.
    if (++next_free != 4094 && next_free > (1u << width) - 1) ++width;
  }
  return stream;
}

std::size_t first_difference(const Bytes& a, const Bytes& b) {
  std::size_t at = 0;
  while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
  return at;
}

struct Picture {
  std::size_t row_bytes;
  std::uint32_t rows;
  unsigned samples;
  Bytes bytes;
};

Bytes noise(std::size_t count, unsigned seed, unsigned levels = 256) {
  std::mt19937 random(seed);
  Bytes bytes(count);
  for (auto& byte : bytes) byte = static_cast<std::uint8_t>(random() % levels);
  return bytes;
}

// Pixel (x, y)'s samples from a function of x, y and the sample.
Picture drawn(std::size_t width, std::uint32_t rows, unsigned samples,
              const std::function<std::uint8_t(std::size_t, std::uint32_t, unsigned)>& sample) {
  Picture picture{width * samples, rows, samples, Bytes(width * samples * rows)};
  for (std::uint32_t y = 0; y < rows; ++y)
    for (std::size_t x = 0; x < width; ++x)
      for (unsigned s = 0; s < samples; ++s) picture.bytes[(y * width + x) * samples + s] = sample(x, y, s);
  return picture;
}

Picture of_bytes(Bytes bytes, std::size_t row_bytes, unsigned samples = 1) {
  const auto rows = static_cast<std::uint32_t>(bytes.size() / row_bytes);
  bytes.resize(row_bytes * rows);
  return {row_bytes, rows, samples, std::move(bytes)};
}

// The first `count` bytes of a sequence in which no two neighbours repeat a
// pair: without the predictor every byte after the first is a new code.
Bytes all_new_pairs(std::size_t count) {
  Bytes bytes;
  for (unsigned a = 0; a < 256 && bytes.size() < count; ++a) {
    bytes.push_back(static_cast<std::uint8_t>(a));
    for (unsigned b = a + 1; b < 256; ++b)
      bytes.push_back(static_cast<std::uint8_t>(a)), bytes.push_back(static_cast<std::uint8_t>(b));
  }
  bytes.resize(count);
  return bytes;
}

// The bundled sample, as scanlines of its colour samples.
Picture sample_picture() {
  FIBITMAP* bitmap = FreeImage_Load(FIF_PNG, SAMPLE_PATH, 0);
  if (!bitmap) return {3, 0, 3, {}};
  const unsigned width = FreeImage_GetWidth(bitmap), height = FreeImage_GetHeight(bitmap);
  Picture picture{std::size_t{width} * 3, height, 3, {}};
  for (unsigned row = 0; row < height; ++row) {
    const BYTE* line = FreeImage_GetScanLine(bitmap, static_cast<int>(height - 1 - row));
    picture.bytes.insert(picture.bytes.end(), line, line + picture.row_bytes);
  }
  FreeImage_Unload(bitmap);
  return picture;
}

struct Case {
  const char* name;
  std::function<Picture()> picture;
  bool predictor;
  CodeStream least;  // of the widest code, fills and early clears
};

Bytes encode(LzwCodec codec, const Picture& picture, bool predictor) {
  Bytes out;
  LzwStripEncoder encoder(codec);
  encoder.encode({picture.bytes.data(), picture.row_bytes, picture.rows, picture.samples, predictor}, &out);
  return out;
}

const Case cases[] = {
    {"one_byte",
     [] {
       return Picture{1, 1, 1, {200}};
     },
     true,
     {9, 0, 0, true}},
    {"one_byte_raw",
     [] {
       return Picture{1, 1, 1, {0}};
     },
     false,
     {9, 0, 0, true}},
    {"one_pixel_colour",
     [] {
       return Picture{3, 1, 3, {1, 2, 3}};
     },
     true,
     {9, 0, 0, true}},
    {"one_row_noise", [] { return of_bytes(noise(1000, 1), 1000); }, true, {11, 0, 0, true}},
    {"flat_grey_many_rows", [] { return of_bytes(Bytes(256 * 64, 128), 256); }, true, {10, 0, 0, true}},
    // 9 bits to 10 on the strip's last code, at the end code.
    {"ends_as_codes_widen", [] { return of_bytes(all_new_pairs(254), 254); }, false, {10, 0, 0, true}},
    // The last code fills the table: a clear, then the end code in 9 bits.
    {"ends_as_table_fills", [] { return of_bytes(all_new_pairs(3836), 3836); }, false, {12, 1, 0, true}},
    {"fills_at_last_byte", [] { return of_bytes(all_new_pairs(3837), 3837); }, false, {12, 1, 0, true}},
    {"noise_colour", [] { return of_bytes(noise(300 * 3 * 40, 2), 900, 3); }, true, {12, 9, 0, true}},
    {"noise_raw", [] { return of_bytes(noise(65536, 3), 4096); }, false, {12, 16, 0, true}},
    {"noise_two_samples", [] { return of_bytes(noise(50 * 2 * 30, 4), 100, 2); }, true, {12, 0, 0, true}},
    {"noise_four_samples", [] { return of_bytes(noise(50 * 4 * 30, 5), 200, 4); }, true, {12, 1, 0, true}},
    {"horizontal_gradient_colour",
     [] {
       return drawn(640, 48, 3, [](std::size_t x, std::uint32_t, unsigned s) { return std::uint8_t(x / 3 + 40 * s); });
     },
     true,
     {11, 0, 0, true}},
    {"vertical_gradient_grey",
     [] { return drawn(500, 200, 1, [](std::size_t, std::uint32_t y, unsigned) { return std::uint8_t(y); }); },
     true,
     {11, 0, 0, true}},
    {"diagonal_gradient_raw",
     [] { return drawn(700, 60, 1, [](std::size_t x, std::uint32_t y, unsigned) { return std::uint8_t(x + 3 * y); }); },
     false,
     {12, 1, 0, true}},
    // Smooth colour with grain, as a photograph after the predictor.
    {"smooth_with_grain",
     [] {
       std::mt19937 random(6);
       return drawn(800, 80, 3, [&](std::size_t x, std::uint32_t y, unsigned s) {
         return std::uint8_t(x / 5 + y / 2 + 60 * s + random() % 7);
       });
     },
     true,
     {12, 19, 0, true}},
    // Strips of the library's size (8 KiB of rows) and the whole picture.
    {"sample_strip",
     [] {
       Picture p = sample_picture();
       p.rows = std::min<std::uint32_t>(p.rows, 5), p.bytes.resize(p.row_bytes * p.rows);
       return p;
     },
     true,
     {10, 0, 0, true}},
    {"sample_whole", [] { return sample_picture(); }, true, {12, 6, 1, true}},
    {"sample_whole_raw", [] { return sample_picture(); }, false, {12, 51, 0, true}},
    // Good compression up to the first checkpoint, poorer by the second.
    {"ratio_falls",
     [] {
       Bytes bytes(10000, 0);
       const Bytes bits = noise(20000, 7, 2);
       bytes.insert(bytes.end(), bits.begin(), bits.end());
       return of_bytes(bytes, 1000);
     },
     false,
     {11, 0, 1, true}},
    // The second checkpoint's ratio so near the first's that the opening
    // clear code's 9 bits decide whether it clears.
    {"ratio_level_at_checkpoint",
     [] {
       Bytes bytes(10000, 0);
       const Bytes grain = noise(81, 9);
       bytes.insert(bytes.end(), grain.begin(), grain.end());
       bytes.resize(40000, 0);
       return of_bytes(bytes, 1000);
     },
     false,
     {9, 0, 0, true}},
    // A run so long that the table fills with strings of thousands of bytes,
    // the most bytes that pass between clears.
    {"flat_long",
     [] { return of_bytes(Bytes(std::size_t{8} << 20, 7), std::size_t{1} << 20); },
     false,
     {12, 1, 0, true}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class LzwMatchesLibtiff : public testing::TestWithParam<Case> {};

TEST_P(LzwMatchesLibtiff, ByteForByte) {
  const Case& c = GetParam();
  const Picture picture = c.picture();
  ASSERT_GT(picture.rows, 0u) << "no picture";
  const Bytes expected = encode(LzwCodec::libtiff, picture, c.predictor);
  ASSERT_FALSE(expected.empty());
  const Bytes got = encode(LzwCodec::tezmor, picture, c.predictor);
  ASSERT_TRUE(got == expected) << "sizes " << got.size() << " and libtiff's " << expected.size()
                               << ", first difference at byte " << first_difference(got, expected);
  const CodeStream stream = read_codes(expected);
  EXPECT_TRUE(stream.ended);
  EXPECT_GE(stream.widest, c.least.widest);
  EXPECT_GE(stream.fills, c.least.fills);
  EXPECT_GE(stream.early_clears, c.least.early_clears);
}

INSTANTIATE_TEST_SUITE_P(Strips, LzwMatchesLibtiff, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Runs of a few levels each, of changing lengths and levels: the ratio
// rises and falls from checkpoint to checkpoint. Seeds 0 to 33 between them
// clear for a ratio found at the checkpoint, past it, or after a clear that
// forgot the last ratio; 2321 meets a ratio equal to the last one.
Bytes mixture(unsigned seed) {
  std::mt19937 random(seed);
  Bytes bytes;
  while (bytes.size() < 60000) {
    const unsigned levels = 1 + random() % 6, base = random() % 256;
    const std::size_t length = 2000 + random() % 14000;
    for (std::size_t i = 0; i < length; ++i) bytes.push_back(static_cast<std::uint8_t>(base + random() % levels));
  }
  return bytes;
}

TEST(LzwEncoder, MatchesLibtiffWhereTheRatioRisesAndFalls) {
  std::vector<unsigned> seeds(34);
  for (unsigned k = 0; k < seeds.size(); ++k) seeds[k] = k;
  seeds.push_back(2321);
  LzwStripEncoder tezmor, libtiff(LzwCodec::libtiff);
  unsigned early_clears = 0;
  for (const unsigned seed : seeds) {
    const Picture picture = of_bytes(mixture(seed), 1000);
    const StripRows strip{picture.bytes.data(), picture.row_bytes, picture.rows, 1, false};
    Bytes got, expected;
    tezmor.encode(strip, &got);
    libtiff.encode(strip, &expected);
    ASSERT_TRUE(got == expected) << "seed " << seed << ": sizes " << got.size() << " and libtiff's " << expected.size()
                                 << ", first difference at byte " << first_difference(got, expected);
    early_clears += read_codes(expected).early_clears;
  }
  EXPECT_GE(early_clears, 9u);
}

// One encoder of each codec over every case in turn, after bytes already in
// the buffer: nothing of a strip may reach the next.
TEST(LzwEncoder, KeepsNothingFromStripToStrip) {
  std::vector<Bytes> outs;
  for (const LzwCodec codec : {LzwCodec::tezmor, LzwCodec::libtiff}) {
    LzwStripEncoder encoder(codec);
    Bytes out = {1, 2, 3};
    for (const Case& c : cases) {
      const Picture picture = c.picture();
      if (picture.bytes.size() > (1u << 20)) continue;
      const std::size_t had = out.size();
      const std::uint64_t count =
          encoder.encode({picture.bytes.data(), picture.row_bytes, picture.rows, picture.samples, c.predictor}, &out);
      ASSERT_EQ(count, out.size() - had) << c.name;
    }
    outs.push_back(out);
  }
  EXPECT_TRUE(outs[0] == outs[1]) << "first difference at byte " << first_difference(outs[0], outs[1]);
  EXPECT_EQ(Bytes(outs[0].begin(), outs[0].begin() + 3), (Bytes{1, 2, 3}));
}

struct Pieces {
  Bytes bytes;
  std::size_t largest = 0;
  int refuse_after = -1;  // pieces taken before the sink fails, or -1
};

bool take_piece(void* context, const std::uint8_t* bytes, std::size_t count) {
  auto* pieces = static_cast<Pieces*>(context);
  if (pieces->refuse_after == 0) return false;
  if (pieces->refuse_after > 0) --pieces->refuse_after;
  pieces->bytes.insert(pieces->bytes.end(), bytes, bytes + count);
  pieces->largest = std::max(pieces->largest, count);
  return true;
}

// The whole strip at once, the way the writer gives it: start, add, finish.
std::uint64_t encode_to_sink(LzwStripEncoder& encoder, const StripRows& strip, LzwSink sink) {
  if (!encoder.start({strip.row_bytes, strip.rows, strip.samples_per_pixel, strip.predictor}, sink)) return 0;
  encoder.add(strip.bytes, strip.row_bytes * strip.rows);
  return encoder.finish();
}

// A strip of a few MiB reaches the sink in bounded pieces; a sink that fails
// fails the strip, and the encoder's next strip is whole.
TEST(LzwEncoder, HandsBoundedPiecesToItsSink) {
  const Picture picture = of_bytes(noise(std::size_t{3} << 20, 8), 3 << 10, 3);
  const StripRows strip{picture.bytes.data(), picture.row_bytes, picture.rows, 3, true};
  const Bytes expected = encode(LzwCodec::libtiff, picture, true);
  for (const LzwCodec codec : {LzwCodec::tezmor, LzwCodec::libtiff}) {
    LzwStripEncoder encoder(codec);
    Pieces failing;
    failing.refuse_after = 2;
    EXPECT_EQ(encode_to_sink(encoder, strip, LzwSink{take_piece, &failing}), 0u);
    Pieces pieces;
    EXPECT_EQ(encode_to_sink(encoder, strip, LzwSink{take_piece, &pieces}), expected.size());
    EXPECT_TRUE(pieces.bytes == expected) << "first difference at byte " << first_difference(pieces.bytes, expected);
    EXPECT_LE(pieces.largest, std::size_t{256} << 10);
    EXPECT_LE(expected.size(), lzw_compressed_bound(picture.bytes.size()));
  }
}

// A strip handed over in pieces: `piece(k)` is the size of piece k, up to
// the strip's end.
Bytes encode_in_pieces(LzwStripEncoder& encoder, const Picture& picture, bool predictor,
                       const std::function<std::size_t(std::size_t)>& piece) {
  Pieces out;
  if (!encoder.start({picture.row_bytes, picture.rows, picture.samples, predictor}, LzwSink{take_piece, &out}))
    return {};
  for (std::size_t at = 0, k = 0; at < picture.bytes.size(); ++k) {
    const std::size_t count = std::min(piece(k), picture.bytes.size() - at);
    if (!encoder.add(picture.bytes.data() + at, count)) return {};
    at += count;
  }
  const std::uint64_t count = encoder.finish();
  return count == out.bytes.size() ? out.bytes : Bytes{};
}

// Pieces ending mid-pixel, mid-row, at rows' ends and across the codec's
// blocks, empty ones among them, against the strip handed over at once.
TEST(LzwEncoder, StripsInPiecesAreTheStripsAtOnce) {
  const Picture sample = sample_picture();
  const Picture strips[] = {
      of_bytes(Bytes(sample.bytes.begin(), sample.bytes.begin() + 40 * sample.row_bytes), sample.row_bytes, 3),
      of_bytes(mixture(3), 1000),
      of_bytes(noise(30000, 4, 5), 1500, 4),
      of_bytes(noise(3 * 9001, 5, 9), 3 * 9001, 3),
  };
  const struct {
    const char* name;
    std::function<std::size_t(std::size_t)> piece;
  } splits[] = {
      {"a byte at a time", [](std::size_t) { return std::size_t{1}; }},
      {"1 to 7 bytes in turn", [](std::size_t k) { return 1 + k % 7; }},
      {"empty pieces between pieces of 5", [](std::size_t k) { return k % 2 ? std::size_t{5} : 0; }},
      {"blocks and a byte either side", [](std::size_t k) { return std::size_t{4095} + k % 3; }},
      {"pieces of 100003", [](std::size_t) { return std::size_t{100003}; }},
  };
  for (const LzwCodec codec : {LzwCodec::tezmor, LzwCodec::libtiff}) {
    LzwStripEncoder encoder(codec);
    for (const Picture& picture : strips) {
      for (const bool predictor : {true, false}) {
        const Bytes expected = encode(LzwCodec::libtiff, picture, predictor);
        ASSERT_FALSE(expected.empty());
        for (const auto& split : splits) {
          const Bytes got = encode_in_pieces(encoder, picture, predictor, split.piece);
          EXPECT_TRUE(got == expected) << split.name << ", " << picture.row_bytes << "-byte rows of " << picture.samples
                                       << ", predictor " << predictor << ", codec " << static_cast<int>(codec)
                                       << ": first difference at byte " << first_difference(got, expected);
        }
        // Whole rows, each a piece.
        EXPECT_TRUE(encode_in_pieces(encoder, picture, predictor, [&](std::size_t) { return picture.row_bytes; }) ==
                    expected);
      }
    }
  }
}

// Fewer bytes than the shape's fail the strip at its finish, more at the
// piece that brings them; a strip started over one half done is whole.
TEST(LzwEncoder, StripsInPiecesHoldToTheirShape) {
  const Picture picture = of_bytes(noise(6000, 6, 7), 600, 3);
  const Bytes expected = encode(LzwCodec::libtiff, picture, true);
  const StripShape shape{picture.row_bytes, picture.rows, 3, true};
  for (const LzwCodec codec : {LzwCodec::tezmor, LzwCodec::libtiff}) {
    LzwStripEncoder encoder(codec);
    Pieces out;
    ASSERT_TRUE(encoder.start(shape, LzwSink{take_piece, &out}));
    EXPECT_TRUE(encoder.add(picture.bytes.data(), picture.bytes.size() - 1));
    EXPECT_EQ(encoder.finish(), 0u);
    ASSERT_TRUE(encoder.start(shape, LzwSink{take_piece, &out}));
    EXPECT_TRUE(encoder.add(picture.bytes.data(), picture.bytes.size()));
    EXPECT_FALSE(encoder.add(picture.bytes.data(), 1));
    EXPECT_EQ(encoder.finish(), 0u);
    EXPECT_FALSE(encoder.start({5, 2, 3, true}, LzwSink{take_piece, &out}));
    ASSERT_TRUE(encoder.start(shape, LzwSink{take_piece, &out}));
    EXPECT_TRUE(encoder.add(picture.bytes.data(), 3001));
    EXPECT_TRUE(encode_in_pieces(encoder, picture, true, [](std::size_t) { return std::size_t{777}; }) == expected)
        << "codec " << static_cast<int>(codec);
  }
}

TEST(LzwEncoder, RefusesStripsWithoutWholePixels) {
  const Bytes bytes(12, 5);
  const StripRows refused[] = {
      {bytes.data(), 5, 2, 3, true},   // rows of a pixel and two thirds
      {bytes.data(), 0, 2, 1, true},   // no bytes
      {bytes.data(), 6, 0, 3, false},  // no rows
      {bytes.data(), 6, 2, 0, true},   // no samples
  };
  for (const LzwCodec codec : {LzwCodec::tezmor, LzwCodec::libtiff}) {
    LzwStripEncoder encoder(codec);
    for (const StripRows& strip : refused) {
      Bytes out = {9};
      EXPECT_EQ(encoder.encode(strip, &out), 0u);
      EXPECT_EQ(out, Bytes{9});
    }
  }
}

// The only call in this program: the environment is read once.
TEST(LzwEncoder, EnvironmentChoosesLibtiff) {
  setenv("TEZMOR_LZW", "libtiff", 1);
  EXPECT_EQ(lzw_codec_from_environment(), LzwCodec::libtiff);
  setenv("TEZMOR_LZW", "tezmor", 1);
  EXPECT_EQ(lzw_codec_from_environment(), LzwCodec::libtiff);
}

}  // namespace
