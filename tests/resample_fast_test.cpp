// The fast path held to the scalar one byte for byte: every lane width and
// strip remainder, thread split and instruction set must give the same file.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "resample.h"

namespace {

// A block of samples with a few spare bytes at the end of each scanline, so
// that a pitch taken for a width, or a write past the samples, shows. With
// no spare bytes the block ends with its last sample, as the library's does
// when a scanline needs no padding, so that the sanitizer build catches a
// read past it.
struct Samples {
  std::vector<std::uint8_t> bytes;
  SampleBlock block;
};

Samples make_samples(std::uint32_t width, std::uint32_t height, unsigned channels, std::uint8_t fill,
                     std::size_t spare = 5) {
  const std::size_t pitch = std::size_t{width} * channels + spare;
  Samples samples{std::vector<std::uint8_t>(pitch * height, fill), {}};
  samples.block = {samples.bytes.data(), pitch, width, height};
  return samples;
}

enum class Picture { noise, flat_white, checker };

// Noise covers every sum; a flat white area sits just below 255, where any
// reordering of the additions would round up to the next level; a
// black-and-white checker puts the largest products beside the smallest.
Samples make_picture(std::uint32_t width, std::uint32_t height, unsigned channels, Picture picture, std::size_t spare) {
  Samples samples = make_samples(width, height, channels, 0, spare);
  std::mt19937 random(width * 31 + height);
  for (std::uint32_t r = 0; r < height; ++r)
    for (std::size_t q = 0; q < std::size_t{width} * channels; ++q) {
      std::uint8_t& sample = samples.bytes[r * samples.block.pitch + q];
      switch (picture) {
        case Picture::noise: sample = static_cast<std::uint8_t>(random()); break;
        case Picture::flat_white: sample = 255; break;
        case Picture::checker: sample = ((r + q / channels) % 2) ? 255 : 0; break;
      }
    }
  return samples;
}

std::vector<InstructionSet> available_instruction_sets() {
  std::vector<InstructionSet> sets;
  for (InstructionSet set : {InstructionSet::baseline, InstructionSet::avx2})
    if (instruction_set_available(set)) sets.push_back(set);
  return sets;
}

const char* name_of(InstructionSet set) { return set == InstructionSet::avx2 ? "avx2" : "baseline"; }

TEST(ResampleFast, SameBytesAsTheScalarPath) {
  const struct {
    std::uint32_t width, height, new_width, new_height;
    Picture picture;
    const char* why;
  } table[] = {
      {1, 1, 1, 1, Picture::noise, "a single pixel"},
      {1, 1, 5, 3, Picture::flat_white, "a single pixel enlarged"},
      {1, 23, 1, 41, Picture::noise, "one column"},
      {23, 1, 41, 1, Picture::noise, "one scanline"},
      {37, 29, 37, 29, Picture::flat_white, "ratio 1: every sample just below 255"},
      {53, 19, 106, 38, Picture::noise, "ratio 2, widths no multiple of the lanes"},
      {106, 38, 53, 19, Picture::checker, "ratio 0.5"},
      {45, 31, 61, 43, Picture::noise, "ratio 1.37, not a whole number"},
      {97, 61, 13, 8, Picture::checker, "strong reduction: the taps skip columns"},
      {200, 150, 1, 1, Picture::noise, "a 1 x 1 output"},
      {200, 150, 3, 2, Picture::noise, "a very small output"},
      {9, 7, 1100, 13, Picture::noise, "wider than a strip of columns, with a remainder"},
      {700, 5, 350, 17, Picture::checker, "several strips, few rows"},
      {16, 9, 8, 20, Picture::noise, "a scanline of exactly one shuffle window"},
      {60, 11, 20, 7, Picture::noise, "column scale 3"},
      {80, 11, 20, 7, Picture::noise, "column scale 4: the widest that three channels take across columns"},
      {81, 11, 20, 7, Picture::noise, "column scale just over 4: three channels read per pixel"},
      {1000, 9, 500, 5, Picture::checker, "ratio 0.5 over many strips: taps 2 and 3 are taps 0 and 1 shifted"},
      {1000, 9, 731, 13, Picture::noise, "column scale 1.37 over many strips: column weights that never repeat"},
      {78, 9, 19, 9, Picture::checker, "column scale 4.1: some quads too wide for a shuffle window"},
      {1000, 3, 4001, 2, Picture::noise, "enlarged by 4: strips of many output columns"},
      {8, 1, 3, 1, Picture::noise, "one short scanline reduced"},
      {160, 92, 40, 23, Picture::noise, "ratio 0.25: every scanline after the first has the same row weights"},
      {40, 23, 160, 92, Picture::checker, "ratio 4: the row weights come back every fourth scanline"},
      {300, 40, 300, 40, Picture::noise, "ratio 1 over several strips: the first scanline's weights differ"},
      {300, 70, 150, 122, Picture::noise, "row scale 0.57: row weights that rarely come back"},
  };
  for (const auto& c : table) {
    for (unsigned channels : {1u, 3u})
      for (std::size_t spare : {std::size_t{5}, std::size_t{0}}) {
        const Samples source = make_picture(c.width, c.height, channels, c.picture, spare);
        Samples expected = make_samples(c.new_width, c.new_height, channels, 0xA5);
        resample_scalar(source.block, expected.block, channels);
        for (InstructionSet set : available_instruction_sets()) {
          for (unsigned threads : {1u, 2u, 3u}) {
            Samples result = make_samples(c.new_width, c.new_height, channels, 0xA5);
            resample_fast(source.block, result.block, channels, threads, set);
            std::size_t first_difference = 0;
            while (first_difference < expected.bytes.size() &&
                   expected.bytes[first_difference] == result.bytes[first_difference])
              ++first_difference;
            EXPECT_EQ(first_difference, expected.bytes.size())
                << c.why << " (" << c.width << " x " << c.height << " to " << c.new_width << " x " << c.new_height
                << ", " << channels << " channels, " << spare << " spare bytes, " << name_of(set) << ", " << threads
                << " threads): first difference at byte " << first_difference << " of " << expected.bytes.size();
          }
        }
      }
  }
}

TEST(ResampleFast, BaselineIsAlwaysAvailable) {
  EXPECT_TRUE(instruction_set_available(InstructionSet::baseline));
  EXPECT_TRUE(instruction_set_available(best_instruction_set()));
}

TEST(ResampleThreads, FollowTheAffinityMask) {
  cpu_set_t original;
  ASSERT_EQ(sched_getaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(usable_processors(), static_cast<unsigned>(CPU_COUNT(&original)));

  int first = 0;
  while (!CPU_ISSET(first, &original)) ++first;
  cpu_set_t single;
  CPU_ZERO(&single);
  CPU_SET(first, &single);
  ASSERT_EQ(sched_setaffinity(0, sizeof single, &single), 0);
  const unsigned usable_when_pinned = usable_processors();
  const unsigned threads_when_pinned = resampling_threads(8000, 6000, 3);
  ASSERT_EQ(sched_setaffinity(0, sizeof original, &original), 0);
  EXPECT_EQ(usable_when_pinned, 1u);
  EXPECT_EQ(threads_when_pinned, 1u);
}

TEST(ResampleThreads, FewerForSmallOutputs) {
  const unsigned processors = usable_processors();
  EXPECT_EQ(resampling_threads(8000, 6000, 3), processors);
  EXPECT_EQ(resampling_threads(1, 1, 1), 1u);
  EXPECT_EQ(resampling_threads(64, 64, 3), 1u) << "a few thousand samples are not worth a thread";
  EXPECT_LE(resampling_threads(100000000, 2, 3), 2u) << "never more threads than scanlines";
}

}  // namespace
