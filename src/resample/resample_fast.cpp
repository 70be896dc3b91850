// The fast path of the resampler: resample_scalar's sums, spread over vector
// lanes and threads without changing one of them.
//
// Each vector lane computes one output column and does for it exactly what
// resample_scalar does: the tap weight is the column weight times the row
// weight, and the sixteen products of a sample are added one at a time to a
// sum that starts at 0, tap rows outer and tap columns inner, every product
// and every sum rounded on its own. Lanes never meet, so no sum is split or
// reordered. The lanes are the compiler's generic vector types, whose
// arithmetic is the same IEEE double multiplication and addition, lane by
// lane, as scalar code. None of it is fused: the AVX2 variant is compiled for
// "avx2" alone (fused multiply-add is a feature of its own, not enabled), and
// the whole project is built with -ffp-contract=off besides.
//
// What is saved is only work whose values do not depend on when it is done:
// - the clamped source index and the weight of every tap of every output
//   column and output scanline are computed once per call;
// - a source scanline is expanded once per strip of output columns into
//   doubles laid out as the lanes read them (channel, tap column, output
//   column), and kept while the output scanlines whose taps reach it are
//   computed; each thread keeps four such rows, under 32 KiB;
// - threads take blocks of output scanlines from a shared counter, so a
//   thread slowed by other work on the machine holds up no one.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "resample.h"
#include "sampling.h"

namespace {

constexpr int taps = last_tap - first_tap + 1;

// --- Lanes ---------------------------------------------------------------------

// Four output columns side by side: one AVX2 register, two baseline ones.
typedef double Quad __attribute__((vector_size(4 * sizeof(double))));
typedef std::int32_t QuadWholes __attribute__((vector_size(4 * sizeof(std::int32_t))));
constexpr unsigned quad = 4;

// A sum's additions wait for one another, so several quads of columns are
// computed at once to keep the adders busy: four with one channel, two with
// three (whose channels are independent sums already).
constexpr unsigned quads_in_flight(unsigned channels) { return channels == 1 ? 4 : 2; }
constexpr unsigned widest_column_group = quad * quads_in_flight(1);

inline __attribute__((always_inline)) void load(Quad& lanes, const double* at) {
  std::memcpy(&lanes, at, sizeof lanes);
}

std::size_t round_up(std::size_t count, std::size_t multiple) { return (count + multiple - 1) / multiple * multiple; }

// --- Tap tables ------------------------------------------------------------------

using TapWeight = double (*)(double fraction, int tap);

// Per output index along one axis, tap by tap: the clamped source index and
// the weight. Tap-major, so that the lanes of consecutive output columns load
// together. Indices past the output size, up to the padded size, have index 0
// and weight 0; their lanes are computed and never stored.
struct AxisTaps {
  const std::uint32_t* index[taps];
  const double* weight[taps];
};

std::size_t axis_taps_bytes(std::size_t padded_size) {
  return taps * padded_size * (sizeof(double) + sizeof(std::uint32_t));
}

AxisTaps fill_axis_taps(void* memory, std::uint32_t source_size, std::uint32_t output_size, std::size_t padded_size,
                        TapWeight tap_weight) {
  auto* weights = static_cast<double*>(memory);
  auto* indices = reinterpret_cast<std::uint32_t*>(weights + taps * padded_size);
  std::fill_n(weights, taps * padded_size, 0.0);
  std::fill_n(indices, taps * padded_size, 0u);
  const double scale = axis_scale(source_size, output_size);
  for (std::uint32_t n = 0; n < output_size; ++n) {
    const SourcePosition position = source_position(n, scale);
    for (int t = 0; t < taps; ++t) {
      indices[t * padded_size + n] =
          static_cast<std::uint32_t>(clamp_index(position.base + first_tap + t, source_size));
      weights[t * padded_size + n] = tap_weight(position.fraction, first_tap + t);
    }
  }
  AxisTaps axis;
  for (int t = 0; t < taps; ++t) {
    axis.index[t] = indices + t * padded_size;
    axis.weight[t] = weights + t * padded_size;
  }
  return axis;
}

// --- One call's work ------------------------------------------------------------------

struct Job;
using RowBlockFunction = void (*)(const Job& job, std::uint32_t first_row, std::uint32_t end_row, double* workspace);

struct Job {
  SampleBlock source;
  SampleBlock destination;
  AxisTaps columns;
  AxisTaps rows;
  std::size_t padded_width;  // a whole number of column groups
  std::uint32_t block_rows;  // output scanlines a thread takes at a time
  RowBlockFunction resample_rows;
  std::atomic<std::uint64_t> next_block{0};
};

// Output columns expanded at a time. Every output sample reads sixteen
// expanded samples and sixteen column weights, far more than the processor
// can bring from its second-level cache: the four slots of channels x taps x
// strip doubles and the strip's column weights must stay within the first
// level (32 KiB on common processors), so they are kept to about 28 KiB. A
// whole number of column groups.
constexpr std::size_t strip_width(unsigned channels) {
  return 28 * 1024 / sizeof(double) / (taps * (taps * channels + 1)) / widest_column_group * widest_column_group;
}

// The kernel reads sixteen or more expanded arrays side by side. Were they a
// multiple of 4 KiB apart, they would all fall in the same sets of the cache
// and evict one another; one spare cache line after each array staggers them.
constexpr std::size_t array_stride(unsigned channels) { return strip_width(channels) + 64 / sizeof(double); }

constexpr std::size_t slot_doubles(unsigned channels) { return std::size_t{channels} * taps * array_stride(channels); }

// --- The kernel, compiled once per instruction set --------------------------------------
//
// Everything below down to the variants is inlined into each variant, so that
// each is compiled whole for its own instruction set.

// Source scanline `source_row` as the lanes of output columns first_column to
// expanded_end read it: expanded[(m * taps + l) * array_stride + column
// offset] is channel m of the tap column l of that output column.
template <unsigned channels>
inline __attribute__((always_inline)) void expand_source_row(const std::uint8_t* source_row, const AxisTaps& columns,
                                                             std::size_t first_column, std::size_t expanded_end,
                                                             double* expanded) {
  constexpr std::size_t stride = array_stride(channels);
  for (int l = 0; l < taps; ++l) {
    const std::uint32_t* index = columns.index[l];
    for (std::size_t j = first_column; j < expanded_end; ++j) {
      const std::uint8_t* sample = source_row + std::size_t{index[j]} * channels;
      for (unsigned m = 0; m < channels; ++m) expanded[(m * taps + l) * stride + (j - first_column)] = sample[m];
    }
  }
}

// Output scanline `output_row`, columns first_column to end_column, from the
// expanded source rows of its four tap rows.
template <unsigned channels>
inline __attribute__((always_inline)) void resample_strip_of_row(const double* const tap_rows[taps],
                                                                 const double row_weight[taps], const AxisTaps& columns,
                                                                 std::size_t first_column, std::size_t end_column,
                                                                 std::uint8_t* output_row) {
  constexpr std::size_t stride = array_stride(channels);
  constexpr unsigned quads = quads_in_flight(channels);
  for (std::size_t j = first_column; j < end_column; j += quads * quad) {
    const std::size_t offset = j - first_column;
    Quad sum[channels][quads] = {};
#pragma GCC unroll 4
    for (int k = 0; k < taps; ++k) {
      const double* expanded = tap_rows[k] + offset;
#pragma GCC unroll 4
      for (int l = 0; l < taps; ++l) {
#pragma GCC unroll 4
        for (unsigned g = 0; g < quads; ++g) {
          Quad column_weight;
          load(column_weight, columns.weight[l] + j + g * quad);
          const Quad tap_weight = column_weight * row_weight[k];
          for (unsigned m = 0; m < channels; ++m) {
            Quad sample;
            load(sample, expanded + (m * taps + l) * stride + g * quad);
            sum[m][g] = sample * tap_weight + sum[m][g];
          }
        }
      }
    }
    // The conversion truncates toward zero lane by lane, as sample_from_sum
    // does; the sums lie strictly between -1 and 256.
    for (unsigned g = 0; g < quads; ++g) {
      const std::size_t first = j + g * quad;
      if (first >= end_column) break;
      const std::size_t stored = std::min<std::size_t>(quad, end_column - first);
      for (unsigned m = 0; m < channels; ++m) {
        const QuadWholes whole = __builtin_convertvector(sum[m][g], QuadWholes);
        for (std::size_t lane = 0; lane < stored; ++lane)
          output_row[(first + lane) * channels + m] = static_cast<std::uint8_t>(whole[lane] & 0xFF);
      }
    }
  }
}

// Output scanlines first_row to end_row, strip by strip. Four slots hold the
// expanded source rows; a row missing from them replaces one that the current
// output scanline does not need, which always exists since it needs at most
// four rows.
template <unsigned channels>
inline __attribute__((always_inline)) void resample_row_block(const Job& job, std::uint32_t first_row,
                                                              std::uint32_t end_row, double* workspace) {
  constexpr std::size_t strip = strip_width(channels);
  for (std::size_t first_column = 0; first_column < job.destination.width; first_column += strip) {
    const std::size_t end_column = std::min<std::size_t>(first_column + strip, job.destination.width);
    const std::size_t expanded_end = std::min(first_column + strip, job.padded_width);
    std::int64_t slot_row[taps] = {-1, -1, -1, -1};
    for (std::uint32_t i = first_row; i < end_row; ++i) {
      std::uint32_t needed[taps];
      double row_weight[taps];
      for (int k = 0; k < taps; ++k) {
        needed[k] = job.rows.index[k][i];
        row_weight[k] = job.rows.weight[k][i];
      }
      const double* tap_rows[taps];
      for (int k = 0; k < taps; ++k) {
        int slot = 0;
        while (slot < taps && slot_row[slot] != needed[k]) ++slot;
        if (slot == taps) {
          slot = 0;
          while (std::find(needed, needed + taps, slot_row[slot]) != needed + taps) ++slot;
          expand_source_row<channels>(job.source.bits + std::size_t{needed[k]} * job.source.pitch, job.columns,
                                      first_column, expanded_end, workspace + slot * slot_doubles(channels));
          slot_row[slot] = needed[k];
        }
        tap_rows[k] = workspace + slot * slot_doubles(channels);
      }
      resample_strip_of_row<channels>(tap_rows, row_weight, job.columns, first_column, end_column,
                                      job.destination.bits + i * job.destination.pitch);
    }
  }
}

template <unsigned channels>
void resample_row_block_baseline(const Job& job, std::uint32_t first_row, std::uint32_t end_row, double* workspace) {
  resample_row_block<channels>(job, first_row, end_row, workspace);
}

#if defined(__x86_64__)
template <unsigned channels>
__attribute__((target("avx2"))) void resample_row_block_avx2(const Job& job, std::uint32_t first_row,
                                                             std::uint32_t end_row, double* workspace) {
  resample_row_block<channels>(job, first_row, end_row, workspace);
}
#endif

RowBlockFunction row_block_function(InstructionSet set, unsigned channels) {
#if defined(__x86_64__)
  if (set == InstructionSet::avx2) return channels == 1 ? resample_row_block_avx2<1> : resample_row_block_avx2<3>;
#endif
  (void)set;
  return channels == 1 ? resample_row_block_baseline<1> : resample_row_block_baseline<3>;
}

// --- Threads -----------------------------------------------------------------------------

void run_blocks(Job& job, double* workspace) {
  for (;;) {
    const std::uint64_t first_row = job.next_block.fetch_add(1, std::memory_order_relaxed) * job.block_rows;
    if (first_row >= job.destination.height) return;
    const auto end_row =
        static_cast<std::uint32_t>(std::min<std::uint64_t>(first_row + job.block_rows, job.destination.height));
    job.resample_rows(job, static_cast<std::uint32_t>(first_row), end_row, workspace);
  }
}

struct Worker {
  Job* job;
  double* workspace;
  pthread_t thread;
  bool started;
};

void* run_worker(void* worker) {
  run_blocks(*static_cast<Worker*>(worker)->job, static_cast<Worker*>(worker)->workspace);
  return nullptr;
}

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<void, FreeMemory>;

}  // namespace

bool instruction_set_available(InstructionSet set) {
  switch (set) {
    case InstructionSet::baseline: return true;
    case InstructionSet::avx2:
#if defined(__x86_64__)
      return __builtin_cpu_supports("avx2");
#else
      return false;
#endif
  }
  return false;
}

InstructionSet best_instruction_set() {
  return instruction_set_available(InstructionSet::avx2) ? InstructionSet::avx2 : InstructionSet::baseline;
}

unsigned usable_processors() {
  // The mask must be as large as the kernel's; grow it until it fits.
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    cpu_set_t* mask = CPU_ALLOC(processors);
    if (!mask) return 1;
    const std::size_t size = CPU_ALLOC_SIZE(processors);
    const bool read = sched_getaffinity(0, size, mask) == 0;
    const int count = read ? CPU_COUNT_S(size, mask) : 0;
    CPU_FREE(mask);
    if (read) return count > 0 ? static_cast<unsigned>(count) : 1;
    if (errno != EINVAL) return 1;
  }
  return 1;
}

unsigned resampling_threads(std::uint32_t width, std::uint32_t height, unsigned channels) {
  // About a third of a millisecond of one thread's work: below that, starting
  // a thread costs more than it saves.
  const std::uint64_t samples_worth_a_thread = 1 << 17;
  const std::uint64_t samples = std::uint64_t{width} * height * channels;
  const std::uint64_t by_work = std::max<std::uint64_t>(1, samples / samples_worth_a_thread);
  return static_cast<unsigned>(std::min<std::uint64_t>({usable_processors(), by_work, height}));
}

void resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                   InstructionSet set) {
  threads = std::max(1u, std::min(threads, destination.height));
  const std::size_t padded_width = round_up(destination.width, widest_column_group);
  const std::size_t workspace_bytes = taps * slot_doubles(channels) * sizeof(double);

  const Memory column_memory(std::malloc(axis_taps_bytes(padded_width)));
  const Memory row_memory(std::malloc(axis_taps_bytes(destination.height)));
  std::unique_ptr<Memory[]> workspaces(new Memory[threads]);
  unsigned workspaces_had = 0;
  while (workspaces_had < threads && (workspaces[workspaces_had] = Memory(std::malloc(workspace_bytes))))
    ++workspaces_had;
  if (!column_memory || !row_memory || workspaces_had == 0) {
    resample_scalar(source, destination, channels);
    return;
  }
  threads = workspaces_had;

  Job job;
  job.source = source;
  job.destination = destination;
  job.columns = fill_axis_taps(column_memory.get(), source.width, destination.width, padded_width, column_tap_weight);
  job.rows = fill_axis_taps(row_memory.get(), source.height, destination.height, destination.height, row_tap_weight);
  job.padded_width = padded_width;
  // A block shares its expanded rows among its scanlines; a few blocks per
  // thread even out threads that run slower than others.
  job.block_rows = threads == 1 ? destination.height : std::max(1u, destination.height / (threads * 4) + 1);
  job.resample_rows = row_block_function(set, channels);

  // The calling thread is worker 0. A thread that cannot be started leaves
  // its blocks to the others.
  std::unique_ptr<Worker[]> workers(new Worker[threads]);
  for (unsigned t = 0; t < threads; ++t) {
    workers[t] = Worker{&job, static_cast<double*>(workspaces[t].get()), pthread_t{}, false};
    if (t > 0) workers[t].started = pthread_create(&workers[t].thread, nullptr, run_worker, &workers[t]) == 0;
  }
  run_worker(&workers[0]);
  for (unsigned t = 1; t < threads; ++t)
    if (workers[t].started) pthread_join(workers[t].thread, nullptr);
}
