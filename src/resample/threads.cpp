// The bitmap interface's threads: workers take blocks of output scanlines
// from a shared counter and compute each through the row kernel, so a
// thread slowed by other work on the machine holds up no one, and the
// blocks shrink toward the end so that the threads finish together.
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "plan.h"

namespace {

struct SharedRows {
  const ResamplePlan* plan;
  std::uint8_t* output;
  std::size_t output_pitch;
  unsigned threads;
  std::atomic<std::uint64_t> next_row{0};
};

// The next block of output scanlines, or false when none is left. Blocks
// shrink as the scanlines left do, to about half a thread's share of them
// (never below a quarter of a full block), so that the threads finish
// together: a thread that took a full block last would keep the others
// waiting, and threads start one after another and run at the speed the
// rest of the machine leaves them.
bool take_block(SharedRows& shared, std::uint32_t& first_row, std::uint32_t& end_row) {
  const std::uint64_t height = shared.plan->output_height, block_rows = shared.plan->block_rows;
  const std::uint64_t smallest = std::max<std::uint64_t>(1, block_rows / 4);
  std::uint64_t next = shared.next_row.load(std::memory_order_relaxed);
  for (;;) {
    if (next >= height) return false;
    const std::uint64_t left = height - next;
    const std::uint64_t rows =
        std::min(left, std::max(smallest, std::min<std::uint64_t>(block_rows, left / (2 * shared.threads))));
    if (shared.next_row.compare_exchange_weak(next, next + rows, std::memory_order_relaxed)) {
      first_row = static_cast<std::uint32_t>(next);
      end_row = static_cast<std::uint32_t>(next + rows);
      return true;
    }
  }
}

// Far more than a worker's frames take, sanitizer builds included.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

struct Worker {
  SharedRows* shared;
  void* workspace;
  pthread_t thread;
  bool started;
};

void* run_worker(void* worker_memory) {
  const Worker& worker = *static_cast<Worker*>(worker_memory);
  SharedRows& shared = *worker.shared;
  std::uint32_t first_row, end_row;
  while (take_block(shared, first_row, end_row))
    resample_rows(*shared.plan, first_row, end_row, shared.output + first_row * shared.output_pitch,
                  static_cast<std::ptrdiff_t>(shared.output_pitch), worker.workspace);
  return nullptr;
}

struct ReleasePlan {
  void operator()(ResamplePlan* plan) const { release_resample_plan(plan); }
};

}  // namespace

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
  const std::unique_ptr<ResamplePlan, ReleasePlan> plan(
      plan_resample(source, destination.width, destination.height, channels, set));
  if (!plan) {
    resample_scalar(source, destination, channels);
    return;
  }
  const std::size_t workspace_bytes = resample_workspace_bytes(*plan);
  std::unique_ptr<Memory[]> workspaces(new Memory[threads]);
  unsigned workspaces_had = 0;
  while (workspaces_had < threads && (workspaces[workspaces_had] = Memory(std::aligned_alloc(64, workspace_bytes))))
    ++workspaces_had;
  if (workspaces_had == 0) {
    resample_scalar(source, destination, channels);
    return;
  }
  threads = workspaces_had;
  SharedRows shared;
  shared.plan = plan.get();
  shared.output = destination.bits;
  shared.output_pitch = destination.pitch;
  shared.threads = threads;

  // The calling thread is worker 0. A thread that cannot be started leaves
  // its blocks to the others.
  // A worker needs little stack; a small one is quicker to set up than the
  // default 8 MiB, which matters when a thread's share is a millisecond.
  pthread_attr_t attributes;
  const bool have_attributes = pthread_attr_init(&attributes) == 0;
  if (have_attributes) pthread_attr_setstacksize(&attributes, worker_stack_bytes);
  std::unique_ptr<Worker[]> workers(new Worker[threads]);
  for (unsigned t = 0; t < threads; ++t) {
    workers[t] = Worker{&shared, workspaces[t].get(), pthread_t{}, false};
    if (t > 0)
      workers[t].started =
          pthread_create(&workers[t].thread, have_attributes ? &attributes : nullptr, run_worker, &workers[t]) == 0;
  }
  if (have_attributes) pthread_attr_destroy(&attributes);
  run_worker(&workers[0]);
  for (unsigned t = 1; t < threads; ++t)
    if (workers[t].started) pthread_join(workers[t].thread, nullptr);
}
