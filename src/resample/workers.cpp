#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <memory>
#include <new>
#include <vector>

namespace {

// Far more than a worker's frames take, the resampler's and the TIFF
// codec's, sanitizer builds included. The default of 8 MiB a thread is
// slower to set up, which matters when a thread's share is a millisecond,
// and counts against an address-space limit many times over.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

struct FreeCpuSet {
  void operator()(cpu_set_t* set) const { CPU_FREE(set); }
};

// The calling thread's affinity mask and its size, or null.
struct AffinityMask {
  std::unique_ptr<cpu_set_t, FreeCpuSet> set;
  std::size_t size = 0;
};

AffinityMask affinity_mask() {
  // The mask must be as large as the kernel's; grow it until it fits.
  for (int processors = 1024; processors <= (1 << 20); processors *= 2) {
    AffinityMask mask{std::unique_ptr<cpu_set_t, FreeCpuSet>(CPU_ALLOC(processors)), CPU_ALLOC_SIZE(processors)};
    if (!mask.set) return {};
    if (sched_getaffinity(0, mask.size, mask.set.get()) == 0) return mask;
    if (errno != EINVAL) return {};
  }
  return {};
}

// Where helpers start. A new thread is put where the scheduler's recent
// averages say there is room, and for a call of a few milliseconds they are
// often wrong: two workers were measured sharing one processor for most of
// the call while another processor of the mask stood idle. When a pool has
// a worker for every processor the caller may use, each helper is started
// on a processor of its own, those other than the caller's first, and
// widens its mask back to the caller's as soon as it runs, so that from
// then on the scheduler moves it as it would any thread. A smaller pool is
// left to the scheduler, which may know of other work on the machine.
class StartingPlaces {
 public:
  explicit StartingPlaces(unsigned workers) : mask_(affinity_mask()) {
    if (!mask_.set || workers < 2) return;
    try {
      const int caller = sched_getcpu();
      std::vector<int> order;
      for (int cpu = 0; cpu < static_cast<int>(mask_.size * 8); ++cpu)
        if (CPU_ISSET_S(cpu, mask_.size, mask_.set.get()) && cpu != caller) order.push_back(cpu);
      if (caller >= 0 && CPU_ISSET_S(caller, mask_.size, mask_.set.get())) order.push_back(caller);
      if (order.size() < 2 || workers < order.size()) return;
      single_.reset(CPU_ALLOC(static_cast<int>(mask_.size * 8)));
      if (single_) order_ = std::move(order);
    } catch (const std::bad_alloc&) {
      order_.clear();
    }
  }

  bool active() const { return !order_.empty(); }

  // Restricts `attributes` to helper `worker`'s processor (when active).
  bool place(pthread_attr_t& attributes, unsigned worker) const {
    CPU_ZERO_S(mask_.size, single_.get());
    CPU_SET_S(order_[(worker - 1) % order_.size()], mask_.size, single_.get());
    return pthread_attr_setaffinity_np(&attributes, mask_.size, single_.get()) == 0;
  }

  // On a helper's own thread: the caller's mask back.
  void widen() const {
    if (!order_.empty()) pthread_setaffinity_np(pthread_self(), mask_.size, mask_.set.get());
  }

 private:
  AffinityMask mask_;
  std::vector<int> order_;
  std::unique_ptr<cpu_set_t, FreeCpuSet> single_;
};

struct Worker {
  void (*work)(void*, unsigned);
  void* context;
  unsigned index;
  const StartingPlaces* places;
  pthread_t thread;
};

void* run_worker(void* worker_memory) {
  const Worker& worker = *static_cast<Worker*>(worker_memory);
  worker.places->widen();
  worker.work(worker.context, worker.index);
  return nullptr;
}

// Starts helper `worker`, on its own processor where it has one; a thread
// that cannot be started there is started as any other.
bool start_helper(Worker& helper, pthread_attr_t* attributes, const StartingPlaces& places) {
  if (attributes && places.active()) {
    pthread_attr_t placed;
    if (pthread_attr_init(&placed) == 0) {
      pthread_attr_setstacksize(&placed, worker_stack_bytes);
      const bool started =
          places.place(placed, helper.index) && pthread_create(&helper.thread, &placed, run_worker, &helper) == 0;
      pthread_attr_destroy(&placed);
      if (started) return true;
    }
  }
  return pthread_create(&helper.thread, attributes, run_worker, &helper) == 0;
}

}  // namespace

unsigned usable_processors() {
  const AffinityMask mask = affinity_mask();
  if (!mask.set) return 1;
  const int count = CPU_COUNT_S(mask.size, mask.set.get());
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

unsigned prepare_workers(unsigned wanted, bool (*prepare)(void*, unsigned), void* context) {
  unsigned prepared = 0;
  while (prepared < wanted && prepare(context, prepared)) ++prepared;
  return prepared;
}

void run_workers(unsigned workers, void (*work)(void*, unsigned), void* context) {
  if (workers == 0) return;
  // Without room to track the helpers, the calling thread does it all.
  const std::unique_ptr<Worker[]> helpers(new (std::nothrow) Worker[workers]);
  unsigned started = 0;
  if (helpers) {
    const StartingPlaces places(workers);
    pthread_attr_t attributes;
    const bool have_attributes = pthread_attr_init(&attributes) == 0;
    if (have_attributes) pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    for (unsigned w = 1; w < workers; ++w, ++started) {
      helpers[w] = Worker{work, context, w, &places, pthread_t{}};
      if (!start_helper(helpers[w], have_attributes ? &attributes : nullptr, places)) break;
    }
    if (have_attributes) pthread_attr_destroy(&attributes);
    work(context, 0);
    for (unsigned w = 1; w <= started; ++w) pthread_join(helpers[w].thread, nullptr);
    return;
  }
  work(context, 0);
}
