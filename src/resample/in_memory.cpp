// A whole output in memory, on the worker pool: workers take blocks of
// output scanlines from a shared counter and compute each through the row
// kernel, so a worker slowed by other work on the machine holds up no one,
// and the blocks shrink toward the end so that the workers finish together.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "plan.h"

namespace {

struct SharedRows {
  const ResamplePlan* plan;
  std::uint8_t* output;
  std::ptrdiff_t output_pitch;
  unsigned workers;
  std::unique_ptr<Memory[]> workspaces;
  std::atomic<std::uint64_t> next_row{0};
};

// The next block of output scanlines, or false when none is left. Blocks
// shrink as the scanlines left do, to about half a worker's share of them
// (never below a quarter of a full block), so that the workers finish
// together: a worker that took a full block last would keep the others
// waiting, and workers start one after another and run at the speed the
// rest of the machine leaves them.
bool take_block(SharedRows& shared, std::uint32_t& first_row, std::uint32_t& end_row) {
  const std::uint64_t height = shared.plan->output_height, block_rows = shared.plan->block_rows;
  const std::uint64_t smallest = std::max<std::uint64_t>(1, block_rows / 4);
  std::uint64_t next = shared.next_row.load(std::memory_order_relaxed);
  for (;;) {
    if (next >= height) return false;
    const std::uint64_t left = height - next;
    const std::uint64_t rows =
        std::min(left, std::max(smallest, std::min<std::uint64_t>(block_rows, left / (2 * shared.workers))));
    if (shared.next_row.compare_exchange_weak(next, next + rows, std::memory_order_relaxed)) {
      first_row = static_cast<std::uint32_t>(next);
      end_row = static_cast<std::uint32_t>(next + rows);
      return true;
    }
  }
}

bool prepare_workspace(void* context, unsigned worker) {
  auto& shared = *static_cast<SharedRows*>(context);
  shared.workspaces[worker].reset(std::aligned_alloc(64, resample_workspace_bytes(*shared.plan)));
  return shared.workspaces[worker] != nullptr;
}

void resample_blocks_as_they_come(void* context, unsigned worker) {
  auto& shared = *static_cast<SharedRows*>(context);
  std::uint32_t first_row, end_row;
  while (take_block(shared, first_row, end_row))
    resample_rows(*shared.plan, first_row, end_row,
                  shared.output + static_cast<std::ptrdiff_t>(first_row) * shared.output_pitch, shared.output_pitch,
                  shared.workspaces[worker].get());
}

struct ReleasePlan {
  void operator()(ResamplePlan* plan) const { release_resample_plan(plan); }
};

}  // namespace

unsigned resampling_threads(std::uint32_t width, std::uint32_t height, unsigned channels) {
  // About a third of a millisecond of one thread's work: below that, starting
  // a thread costs more than it saves.
  const std::uint64_t samples_worth_a_thread = 1 << 17;
  const std::uint64_t samples = std::uint64_t{width} * height * channels;
  const std::uint64_t by_work = std::max<std::uint64_t>(1, samples / samples_worth_a_thread);
  return static_cast<unsigned>(std::min<std::uint64_t>({usable_processors(), by_work, height}));
}

bool resample_image(const SourceRows& source, std::uint8_t* output, std::ptrdiff_t output_pitch,
                    std::uint32_t output_width, std::uint32_t output_height, unsigned channels, unsigned threads,
                    InstructionSet set) {
  const std::unique_ptr<ResamplePlan, ReleasePlan> plan(
      plan_resample_source(source, output_width, output_height, channels, set));
  if (!plan) return false;
  SharedRows shared;
  shared.plan = plan.get();
  shared.output = output;
  shared.output_pitch = output_pitch;
  const unsigned wanted = std::max(1u, std::min(threads, output_height));
  shared.workspaces.reset(new (std::nothrow) Memory[wanted]);
  if (!shared.workspaces) return false;
  shared.workers = prepare_workers(wanted, prepare_workspace, &shared);
  if (shared.workers == 0) return false;
  run_workers(shared.workers, resample_blocks_as_they_come, &shared);
  return true;
}

bool resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                   InstructionSet set) {
  return resample_image(source_rows(source), destination.bits, static_cast<std::ptrdiff_t>(destination.pitch),
                        destination.width, destination.height, channels, threads, set);
}
