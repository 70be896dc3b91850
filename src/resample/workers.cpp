#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <memory>
#include <new>

namespace {

// Far more than a worker's frames take, the resampler's and the TIFF
// codec's, sanitizer builds included. The default of 8 MiB a thread is
// slower to set up, which matters when a thread's share is a millisecond,
// and counts against an address-space limit many times over.
constexpr std::size_t worker_stack_bytes = std::size_t{1} << 20;

struct Worker {
  void (*work)(void*, unsigned);
  void* context;
  unsigned index;
  pthread_t thread;
};

void* run_worker(void* worker_memory) {
  const Worker& worker = *static_cast<Worker*>(worker_memory);
  worker.work(worker.context, worker.index);
  return nullptr;
}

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
    pthread_attr_t attributes;
    const bool have_attributes = pthread_attr_init(&attributes) == 0;
    if (have_attributes) pthread_attr_setstacksize(&attributes, worker_stack_bytes);
    for (unsigned w = 1; w < workers; ++w, ++started) {
      helpers[w] = Worker{work, context, w, pthread_t{}};
      if (pthread_create(&helpers[w].thread, have_attributes ? &attributes : nullptr, run_worker, &helpers[w]) != 0)
        break;
    }
    if (have_attributes) pthread_attr_destroy(&attributes);
  }
  work(context, 0);
  for (unsigned w = 1; w <= started; ++w) pthread_join(helpers[w].thread, nullptr);
}
