// A whole output in memory, on the worker pool: workers take blocks of
// output scanlines from a shared counter and compute each through the row
// kernel, so a worker slowed by other work on the machine holds up no one,
// and the blocks shrink toward the end so that the workers finish together.
// An output of too few scanlines to give every worker a block (one row of
// two billion pixels, say) is taken in pieces of columns instead, each over
// all its scanlines, where the plan computes columns apart. A watched call
// is stopped, and tells how far it has come, between blocks or pieces.
#include <algorithm>
#include <atomic>
#include <memory>
#include <new>

#include "plan.h"

namespace tezmor::resample {

namespace {

struct SharedRows {
  const ResamplePlan* plan;
  std::uint8_t* output;
  std::ptrdiff_t output_pitch;
  unsigned workers;
  std::uint32_t block_rows;
  std::size_t piece_columns;  // 0: blocks of whole scanlines
  const common::CallWatch& watch;
  std::unique_ptr<AlignedMemory[]> workspaces;
  std::atomic<std::uint64_t> next_row{0};    // blocks of whole scanlines
  std::atomic<std::uint64_t> next_piece{0};  // or pieces of columns
  std::atomic<std::uint64_t> rows_done{0};
  std::atomic<std::uint64_t> pieces_done{0};
  std::atomic<bool> stopped{false};
};

// The most output samples of a block in a watched call: a few milliseconds
// of one worker's work, so that a stop is heeded, and a host language sees
// its signals, well within a tenth of a second even for the widest outputs.
// Unwatched calls keep the plan's blocks, which only the cache bounds.
constexpr std::uint64_t most_watched_block_samples = std::uint64_t{1} << 22;

std::uint32_t rows_per_taken_block(const ResamplePlan& plan, const common::CallWatch& watch) {
  if (!watch.stop && !watch.progress) return plan.block_rows;
  const std::uint64_t row_samples = std::uint64_t{plan.output_width} * plan.channels;
  return static_cast<std::uint32_t>(
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(plan.block_rows, most_watched_block_samples / row_samples)));
}

// How the output is shared out, and into how many pieces at most.
struct Pieces {
  std::size_t columns;  // of a piece of columns; 0 for blocks of scanlines
  std::uint64_t count;
};

// Blocks of scanlines where there are at least as many full blocks (of
// `block_rows`, as taken) as workers may run, else pieces of columns where
// the plan has them (its column tables in chunks: outputs over about 129,000
// columns; narrower ones are little work at so few scanlines). take_block's
// blocks are never smaller than a quarter of a full one, which bounds their
// count.
Pieces pieces_of(const ResamplePlan& plan, std::uint64_t block_rows, unsigned most_workers) {
  const std::uint64_t height = plan.output_height;
  const std::size_t column_piece = resample_column_piece(plan);
  if ((height + block_rows - 1) / block_rows < most_workers && column_piece < plan.output_width)
    return {column_piece, (plan.output_width + column_piece - 1) / column_piece};
  const std::uint64_t smallest = std::max<std::uint64_t>(1, block_rows / 4);
  return {0, (height + smallest - 1) / smallest};
}

// The next block of output scanlines, or false when none is left. Blocks
// shrink as the scanlines left do, to about half a worker's share of them
// (never below a quarter of a full block), so that the workers finish
// together: a worker that took a full block last would keep the others
// waiting, and workers start one after another and run at the speed the
// rest of the machine leaves them.
bool take_block(SharedRows& shared, std::uint32_t& first_row, std::uint32_t& end_row) {
  const std::uint64_t height = shared.plan->output_height, block_rows = shared.block_rows;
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
  shared.workspaces[worker] = new_workspace(*shared.plan);
  return shared.workspaces[worker] != nullptr;
}

// A stop asked of the watch is seen by every worker before its next block
// or piece.
bool stopping(SharedRows& shared) {
  if (common::stop_asked(shared.watch)) shared.stopped.store(true, std::memory_order_relaxed);
  return shared.stopped.load(std::memory_order_relaxed);
}

void resample_pieces_as_they_come(SharedRows& shared, unsigned worker) {
  const ResamplePlan& plan = *shared.plan;
  const std::uint64_t pieces = (plan.output_width + shared.piece_columns - 1) / shared.piece_columns;
  while (!stopping(shared)) {
    const std::uint64_t first = shared.next_piece.fetch_add(1, std::memory_order_relaxed) * shared.piece_columns;
    if (first >= plan.output_width) return;
    const std::size_t end = std::min<std::uint64_t>(plan.output_width, first + shared.piece_columns);
    resample_columns(plan, 0, plan.output_height, first, end, shared.output + first * plan.channels,
                     shared.output_pitch, shared.workspaces[worker].get());
    const std::uint64_t done = shared.pieces_done.fetch_add(1, std::memory_order_relaxed);
    if (worker == 0) common::tell_progress(shared.watch, done + 1, pieces);
  }
}

// Worker 0 is the calling thread, the one that tells the progress.
void resample_blocks_as_they_come(void* context, unsigned worker) {
  auto& shared = *static_cast<SharedRows*>(context);
  if (shared.piece_columns > 0) return resample_pieces_as_they_come(shared, worker);
  const std::uint64_t height = shared.plan->output_height;
  std::uint32_t first_row, end_row;
  while (!stopping(shared) && take_block(shared, first_row, end_row)) {
    resample_rows(*shared.plan, first_row, end_row,
                  shared.output + static_cast<std::ptrdiff_t>(first_row) * shared.output_pitch, shared.output_pitch,
                  shared.workspaces[worker].get());
    const std::uint64_t done = shared.rows_done.fetch_add(end_row - first_row, std::memory_order_relaxed);
    if (worker == 0) common::tell_progress(shared.watch, done + (end_row - first_row), height);
  }
}

}  // namespace

Resampling resample_on_workers(const SourceRows& source, std::uint8_t* output, std::ptrdiff_t output_pitch,
                               std::uint32_t output_width, std::uint32_t output_height, unsigned channels,
                               unsigned threads, InstructionSet set, const common::CallWatch& watch) {
  const HeldPlan plan(plan_resample_source(source, output_width, output_height, channels, set));
  if (!plan) return {ResampleResult::no_memory, 0};
  const std::uint32_t block_rows = rows_per_taken_block(*plan, watch);
  const unsigned limit = common::worker_limit(threads);
  const Pieces pieces = pieces_of(*plan, block_rows, limit);
  SharedRows shared{plan.get(), output, output_pitch, 0, block_rows, pieces.columns, watch, nullptr};
  const auto wanted = static_cast<unsigned>(std::min<std::uint64_t>(limit, pieces.count));
  shared.workspaces.reset(new (std::nothrow) AlignedMemory[wanted]);
  if (!shared.workspaces) return {ResampleResult::no_memory, 0};
  shared.workers = common::prepare_workers(wanted, prepare_workspace, &shared);
  if (shared.workers == 0) return {ResampleResult::no_memory, 0};
  common::run_workers(shared.workers, resample_blocks_as_they_come, &shared);
  return {shared.stopped.load(std::memory_order_relaxed) ? ResampleResult::stopped : ResampleResult::done,
          shared.workers};
}

unsigned resampling_threads(std::uint32_t width, std::uint32_t height, unsigned channels) {
  // About a third of a millisecond of one thread's work: below that, starting
  // a thread costs more than it saves.
  const std::uint64_t samples_worth_a_thread = 1 << 17;
  const std::uint64_t samples = std::uint64_t{width} * height * channels;
  const std::uint64_t by_work = std::max<std::uint64_t>(1, samples / samples_worth_a_thread);
  return static_cast<unsigned>(std::min<std::uint64_t>(common::usable_processors(), by_work));
}

ResampleResult resample_image(const SourceRows& source, std::uint8_t* output, std::ptrdiff_t output_pitch,
                              std::uint32_t output_width, std::uint32_t output_height, unsigned channels,
                              unsigned threads, InstructionSet set, const common::CallWatch& watch) {
  return resample_on_workers(source, output, output_pitch, output_width, output_height, channels, threads, set, watch)
      .result;
}

}  // namespace tezmor::resample
