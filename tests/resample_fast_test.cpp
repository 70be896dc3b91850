// The fast path held to the scalar one byte for byte: every lane width and
// strip remainder, thread split and instruction set must give the same file.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "resample.h"
#include "test_support.h"
#include "tool_runner.h"

using tezmor::common::end_kept_helpers;
using tezmor::common::run_workers;
using tezmor::common::usable_processors;
using tezmor::resample::best_instruction_set;
using tezmor::resample::instruction_set_available;
using tezmor::resample::InstructionSet;
using tezmor::resample::plan_resample;
using tezmor::resample::resample_column_piece;
using tezmor::resample::resample_columns;
using tezmor::resample::resample_fast;
using tezmor::resample::resample_plan_bytes;
using tezmor::resample::resample_rows;
using tezmor::resample::resample_scalar;
using tezmor::resample::resample_workspace_bytes;
using tezmor::resample::ResamplePlan;
using tezmor::resample::resampling_threads;
using tezmor::resample::SampleBlock;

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
      // Outputs too wide for whole-width column tables, which are then
      // computed a chunk of columns at a time.
      {70000, 2, 133000, 3, Picture::noise, "ratio 1.9 in chunks of columns, the last one short"},
      {280000, 3, 140000, 1, Picture::checker, "ratio 0.5 in chunks: shared taps in every chunk"},
      {700000, 1, 140000, 1, Picture::noise, "reduced by 5 in chunks: three channels read per pixel"},
      {1, 100000, 1, 190000, Picture::noise, "one column far taller than a block"},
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

using Workspace = tezmor::resample::AlignedMemory;
using tezmor::resample::HeldPlan;
using tezmor::resample::new_workspace;

// Output scanlines 0 to height - 1 cut into pieces of random sizes, from one
// scanline to all of them, in a random order.
std::vector<std::pair<std::uint32_t, std::uint32_t>> random_pieces(std::uint32_t height, std::mt19937& random) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> pieces;
  for (std::uint32_t first = 0; first < height;) {
    const std::uint32_t end = std::min(height, first + 1 + static_cast<std::uint32_t>(random() % height));
    pieces.emplace_back(first, end);
    first = end;
  }
  std::shuffle(pieces.begin(), pieces.end(), random);
  return pieces;
}

// The row kernel as a streaming writer calls it: pieces in any order, laid
// out top first through a negative pitch, with workspaces that the pieces
// take in turn and that start out full of garbage, so that a piece that
// depends on the one before, a write outside its scanlines or a read of a
// workspace it did not write shows.
TEST(ResampleRows, PiecesInAnyOrderGiveTheScalarBytes) {
  const struct {
    std::uint32_t width, height, new_width, new_height;
    const char* why;
  } table[] = {
      {40, 31, 20, 15, "ratio 0.5"},
      {23, 17, 46, 34, "ratio 2"},
      {100, 41, 73, 29, "ratio 0.73: column weights that never repeat"},
      {30, 21, 41, 28, "ratio 1.37"},
      {10, 7, 43, 30, "ratio 4.3: every output pixel of a source pixel in one piece or several"},
      {1000, 513, 3, 2, "ratio 1/256: taps far apart, rows far apart"},
      {7, 9, 3, 4, "ratio 0.5, a width below 16: no shuffle windows"},
      {11, 5, 15, 7, "ratio 1.37, a width below 16"},
      {20, 150, 40, 300, "ratio 2 over more scanlines than a block: a piece split into blocks"},
      {400, 23, 200, 11, "ratio 0.5 over several strips of columns, odd height"},
  };
  std::mt19937 random(7);
  for (const auto& c : table)
    for (unsigned channels : {1u, 3u}) {
      const Samples source = make_picture(c.width, c.height, channels, Picture::noise, 0);
      Samples expected = make_samples(c.new_width, c.new_height, channels, 0xA5);
      resample_scalar(source.block, expected.block, channels);
      const std::size_t pitch = expected.block.pitch;
      for (InstructionSet set : available_instruction_sets()) {
        const HeldPlan plan(plan_resample(source.block, c.new_width, c.new_height, channels, set));
        ASSERT_TRUE(plan);
        const std::size_t workspace_bytes = resample_workspace_bytes(*plan);
        ASSERT_EQ(workspace_bytes % 64, 0u);
        Workspace workspaces[2] = {new_workspace(*plan), new_workspace(*plan)};
        for (Workspace& workspace : workspaces)
          std::fill_n(static_cast<std::uint8_t*>(workspace.get()), workspace_bytes, 0xFF);

        std::vector<std::uint8_t> top_first(expected.bytes.size(), 0xA5);
        std::string order;
        unsigned turn = 0;
        for (const auto& [first, end] : random_pieces(c.new_height, random)) {
          resample_rows(*plan, first, end, top_first.data() + (c.new_height - 1 - first) * pitch,
                        -static_cast<std::ptrdiff_t>(pitch), workspaces[turn++ % 2].get());
          order += " " + std::to_string(first) + ".." + std::to_string(end);
        }
        for (std::uint32_t i = 0; i < c.new_height; ++i) {
          const auto* want = &expected.bytes[i * pitch];
          const auto* got = &top_first[(c.new_height - 1 - i) * pitch];
          const auto difference = std::mismatch(want, want + pitch, got).first - want;
          ASSERT_EQ(difference, static_cast<std::ptrdiff_t>(pitch))
              << c.why << " (" << c.width << " x " << c.height << " to " << c.new_width << " x " << c.new_height << ", "
              << channels << " channels, " << name_of(set) << "): scanline " << i << " differs at byte " << difference
              << "; pieces" << order;
        }
      }
    }
}

// Column ranges of whole pieces, last first, each written into a scanline
// of garbage beside the others: together the bytes of whole scanlines.
TEST(ResampleRows, ColumnRangesGiveTheWholeScanlines) {
  const struct {
    std::uint32_t width, height, new_width, new_height;
  } table[] = {
      {70000, 2, 133000, 5},   // enlarged in chunks, the last one short
      {280000, 3, 140000, 2},  // reduced in chunks
      {40, 31, 20, 15},        // whole-width tables: one piece
  };
  for (const auto& c : table)
    for (unsigned channels : {1u, 3u}) {
      const Samples source = make_picture(c.width, c.height, channels, Picture::noise, 0);
      const std::size_t pitch = std::size_t{c.new_width} * channels;
      for (InstructionSet set : available_instruction_sets()) {
        const HeldPlan plan(plan_resample(source.block, c.new_width, c.new_height, channels, set));
        ASSERT_TRUE(plan);
        const Workspace workspace = new_workspace(*plan);
        std::vector<std::uint8_t> whole(pitch * c.new_height, 0xA5), pieces(whole.size(), 0x5A);
        resample_rows(*plan, 0, c.new_height, whole.data(), static_cast<std::ptrdiff_t>(pitch), workspace.get());
        const std::size_t piece = resample_column_piece(*plan);
        for (const std::size_t columns : {piece, 3 * piece}) {
          std::fill(pieces.begin(), pieces.end(), 0x5A);
          const std::size_t last = (c.new_width - 1) / columns * columns;
          for (std::size_t first = last + columns; first > 0;) {
            first -= columns;
            const std::size_t end = std::min<std::size_t>(first + columns, c.new_width);
            for (std::uint32_t row = 0; row < c.new_height; row += 2)
              resample_columns(*plan, row, std::min(row + 2, c.new_height), first, end,
                               pieces.data() + row * pitch + first * channels, static_cast<std::ptrdiff_t>(pitch),
                               workspace.get());
          }
          EXPECT_TRUE(pieces == whole) << c.new_width << " x " << c.new_height << ", " << channels << " channels, "
                                       << name_of(set) << ", pieces of " << columns << " columns";
        }
      }
    }
}

// A plan's tables and a worker's workspace stay within a few megabytes
// however thin the output: whole-width or whole-height tables of a
// 60,000,000-pixel scanline or column would take gigabytes.
TEST(ResampleRows, ThinOutputsNeedFewMegabytes) {
  const std::size_t few_megabytes = std::size_t{4} << 20;
  const struct {
    std::uint32_t width, height, new_width, new_height;
    unsigned channels;
  } table[] = {
      {31578948, 1, 60000000, 1, 1},  // ratio 1.9
      {1, 31578948, 1, 60000000, 1},
      {1000, 1, 60000000, 1, 3},
      {1, 1000, 1, 60000000, 3},
  };
  for (const auto& c : table) {
    const Samples source = make_samples(c.width, c.height, c.channels, 0);
    for (InstructionSet set : available_instruction_sets()) {
      const HeldPlan plan(plan_resample(source.block, c.new_width, c.new_height, c.channels, set));
      ASSERT_TRUE(plan);
      EXPECT_LE(resample_plan_bytes(*plan) + resample_workspace_bytes(*plan), few_megabytes)
          << c.width << " x " << c.height << " to " << c.new_width << " x " << c.new_height << ", " << c.channels
          << " channels, " << name_of(set) << ": plan " << resample_plan_bytes(*plan) << " bytes, workspace "
          << resample_workspace_bytes(*plan);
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

// Helpers of a pool with a worker for every usable processor are started
// each on a processor of its own, and must be back on the caller's whole
// mask when they work; a pool larger than that shares the processors out.
TEST(WorkerPool, EveryWorkerRunsOnceOnTheCallersMask) {
  cpu_set_t callers;
  ASSERT_EQ(sched_getaffinity(0, sizeof callers, &callers), 0);
  for (const unsigned workers : {usable_processors(), usable_processors() + 3, 2u}) {
    struct Seen {
      std::vector<int> runs;
      std::vector<char> on_callers_mask;
      cpu_set_t callers;
    } seen{std::vector<int>(workers), std::vector<char>(workers), callers};
    run_workers(
        workers,
        [](void* context, unsigned worker) {
          auto& seen = *static_cast<Seen*>(context);
          cpu_set_t own;
          seen.on_callers_mask[worker] = sched_getaffinity(0, sizeof own, &own) == 0 && CPU_EQUAL(&own, &seen.callers);
          ++seen.runs[worker];
        },
        &seen);
    for (unsigned w = 0; w < workers; ++w) {
      EXPECT_EQ(seen.runs[w], 1) << "worker " << w << " of " << workers;
      EXPECT_TRUE(seen.on_callers_mask[w]) << "worker " << w << " of " << workers;
    }
  }
}

// What the workers of one run_workers call saw: how often each ran, on
// which thread, and whether on `mask` alone.
struct Census {
  std::vector<int> runs;
  std::vector<long> threads;
  std::vector<char> on_mask;
  cpu_set_t mask;
};

Census census_of(unsigned workers, const cpu_set_t& mask) {
  Census census{std::vector<int>(workers), std::vector<long>(workers), std::vector<char>(workers), mask};
  run_workers(
      workers,
      [](void* context, unsigned worker) {
        auto& census = *static_cast<Census*>(context);
        cpu_set_t own;
        census.on_mask[worker] = sched_getaffinity(0, sizeof own, &own) == 0 && CPU_EQUAL(&own, &census.mask) &&
                                 CPU_ISSET(sched_getcpu(), &census.mask);
        census.threads[worker] = syscall(SYS_gettid);
        ++census.runs[worker];
      },
      &census);
  return census;
}

// The helpers kept from one call serve the next on the same mask; a call
// on a narrowed mask runs on that mask alone, and one on the whole mask
// again on the whole mask.
TEST(WorkerPool, KeptHelpersServeTheNextCallOnTheCallersMaskOnly) {
  cpu_set_t whole;
  ASSERT_EQ(sched_getaffinity(0, sizeof whole, &whole), 0);
  const unsigned processors = static_cast<unsigned>(CPU_COUNT(&whole));
  if (processors < 3) GTEST_SKIP() << "a mask of " << processors << " processors narrowed leaves no helper to keep";
  cpu_set_t narrowed = whole;
  int last = CPU_SETSIZE - 1;
  while (!CPU_ISSET(last, &narrowed)) --last;
  CPU_CLR(last, &narrowed);
  const struct {
    const char* what;
    const cpu_set_t* mask;
    unsigned workers;
  } calls[] = {
      {"whole mask", &whole, processors},
      {"whole mask again", &whole, processors},
      {"narrowed mask", &narrowed, processors - 1},
      {"narrowed mask, two workers", &narrowed, 2},
      {"whole mask after the narrowed", &whole, processors},
  };
  std::vector<Census> censuses;
  for (const auto& call : calls) {
    ASSERT_EQ(sched_setaffinity(0, sizeof *call.mask, call.mask), 0);
    censuses.push_back(census_of(call.workers, *call.mask));
    for (unsigned w = 0; w < call.workers; ++w) {
      EXPECT_EQ(censuses.back().runs[w], 1) << call.what << ", worker " << w;
      EXPECT_TRUE(censuses.back().on_mask[w]) << call.what << ", worker " << w;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof whole, &whole), 0);
  EXPECT_EQ(censuses[1].threads, censuses[0].threads) << "the second call's helpers are the first's";
}

// A call made while another holds the kept helpers runs to its end on
// helpers of its own: the first call's worker 0 waits for it, so a second
// call that waited for the first would never end.
TEST(WorkerPool, ACallMadeWhileAnotherRunsDoesNotWaitForIt) {
  const unsigned workers = std::max(2u, usable_processors());
  struct Inner {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
    std::vector<int> runs;
  };
  const auto inner = std::make_shared<Inner>();
  inner->runs.resize(workers);
  struct Outer {
    std::shared_ptr<Inner> inner;
    unsigned workers;
    bool inner_ended = false;
  } outer{inner, workers};
  run_workers(
      workers,
      [](void* context, unsigned worker) {
        if (worker != 0) return;
        auto& outer = *static_cast<Outer*>(context);
        std::thread caller([inner = outer.inner, workers = outer.workers] {
          run_workers(
              workers, [](void* runs, unsigned w) { ++(*static_cast<std::vector<int>*>(runs))[w]; }, &inner->runs);
          const std::lock_guard<std::mutex> lock(inner->mutex);
          inner->done = true;
          inner->ended.notify_all();
        });
        std::unique_lock<std::mutex> lock(outer.inner->mutex);
        outer.inner_ended =
            outer.inner->ended.wait_for(lock, std::chrono::seconds(30), [&] { return outer.inner->done; });
        lock.unlock();
        // A caller that never ends is left to end once this call has.
        if (outer.inner_ended)
          caller.join();
        else
          caller.detach();
      },
      &outer);
  ASSERT_TRUE(outer.inner_ended);
  for (unsigned w = 0; w < workers; ++w) EXPECT_EQ(inner->runs[w], 1) << "worker " << w;
}

// A release ends the kept helpers: at once when no call holds them, and as
// the call returns when one does (here, its own worker 0); the next call
// starts helpers afresh.
TEST(WorkerPool, ReleasedHelpersEnd) {
  const unsigned workers = usable_processors();
  if (workers < 2) GTEST_SKIP() << "one processor: no helper to keep";
  end_kept_helpers();
  const std::size_t alone = threads_in_process(1);
  const std::size_t kept = alone + workers - 1;
  const auto count_runs = [](void* runs, unsigned w) { ++(*static_cast<std::vector<int>*>(runs))[w]; };
  std::vector<int> runs(workers);
  run_workers(workers, count_runs, &runs);
  EXPECT_EQ(threads_in_process(kept), kept) << "helpers kept after a call";
  end_kept_helpers();
  EXPECT_EQ(threads_in_process(alone), alone) << "released while no call holds them";
  run_workers(workers, count_runs, &runs);
  run_workers(
      workers,
      [](void* runs, unsigned w) {
        if (w == 0) end_kept_helpers();
        ++(*static_cast<std::vector<int>*>(runs))[w];
      },
      &runs);
  EXPECT_EQ(threads_in_process(alone), alone) << "released inside a call";
  run_workers(workers, count_runs, &runs);
  EXPECT_EQ(threads_in_process(kept), kept) << "started afresh after a release";
  for (unsigned w = 0; w < workers; ++w) EXPECT_EQ(runs[w], 4) << "worker " << w;
}

TEST(ResampleThreads, FewerForSmallOutputs) {
  const unsigned processors = usable_processors();
  EXPECT_EQ(resampling_threads(8000, 6000, 3), processors);
  EXPECT_EQ(resampling_threads(1, 1, 1), 1u);
  EXPECT_EQ(resampling_threads(64, 64, 3), 1u) << "a few thousand samples are not worth a thread";
}

// However many threads a call is given, it runs no more workers than there
// are processors and pieces of work; an output of a single scanline, too
// few for blocks of scanlines, is shared out in pieces of columns, with the
// bytes of one worker.
TEST(ResampleThreads, NoMoreWorkersThanProcessorsOrPieces) {
  const unsigned processors = usable_processors(), most = std::numeric_limits<unsigned>::max();
  const struct {
    std::uint32_t width, height, new_width, new_height;
    unsigned threads, workers;
    const char* why;
  } table[] = {
      {200, 150, 50, 100000, most, processors, "many scanlines"},
      {1000, 1, 3000000, 1, most, processors, "one scanline, in pieces of columns"},
      {1, 1000, 1, 3000000, most, processors, "one column"},
      {1000, 1, 3000000, 1, 2, std::min(2u, processors), "one scanline on two threads"},
      {1000, 1, 3000000, 1, 0, processors, "0 for every processor"},
      {2000, 1, 1000, 1, most, 1, "a short scanline: one piece"},
      {50, 4, 100, 8, most, std::min(4u, processors), "eight scanlines: four pieces of two at the least"},
  };
  for (const auto& c : table) {
    const Samples source = make_picture(c.width, c.height, 3, Picture::noise, 0);
    Samples alone = make_samples(c.new_width, c.new_height, 3, 0xA5), shared = alone;
    shared.block.bits = shared.bytes.data();
    ASSERT_EQ(resample_fast(source.block, alone.block, 3, 1, best_instruction_set()), 1u) << c.why;
    EXPECT_EQ(resample_fast(source.block, shared.block, 3, c.threads, best_instruction_set()), c.workers) << c.why;
    EXPECT_TRUE(shared.bytes == alone.bytes) << c.why;
  }
}

}  // namespace
