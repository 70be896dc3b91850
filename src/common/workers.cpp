#include "workers.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

namespace tezmor::common {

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

unsigned processors_in(const AffinityMask& mask) {
  const int count = mask.set ? CPU_COUNT_S(mask.size, mask.set.get()) : 0;
  return count > 0 ? static_cast<unsigned>(count) : 1;
}

bool same_mask(const AffinityMask& a, const AffinityMask& b) {
  return a.set && b.set && a.size == b.size && CPU_EQUAL_S(a.size, a.set.get(), b.set.get());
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
  StartingPlaces(const AffinityMask& mask, unsigned workers) : mask_(mask) {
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

 private:
  const AffinityMask& mask_;
  std::vector<int> order_;
  std::unique_ptr<cpu_set_t, FreeCpuSet> single_;
};

// On a helper's own thread, once it runs: the whole of `mask` back after a
// start on one processor.
void widen_to(const AffinityMask& mask) { pthread_setaffinity_np(pthread_self(), mask.size, mask.set.get()); }

// Attributes for a helper's thread, or null where they cannot be had and
// the system's defaults serve.
class HelperAttributes {
 public:
  HelperAttributes() : made_(pthread_attr_init(&attributes_) == 0) {
    if (made_) pthread_attr_setstacksize(&attributes_, worker_stack_bytes);
  }
  ~HelperAttributes() {
    if (made_) pthread_attr_destroy(&attributes_);
  }
  HelperAttributes(const HelperAttributes&) = delete;
  HelperAttributes& operator=(const HelperAttributes&) = delete;
  pthread_attr_t* get() { return made_ ? &attributes_ : nullptr; }

 private:
  pthread_attr_t attributes_;
  bool made_;
};

// Starts a thread running entry(argument) for helper `worker`, on its own
// processor where `places` gives it one; a thread that cannot be started
// there is started as any other.
bool start_helper(pthread_t& thread, void* (*entry)(void*), void* argument, unsigned worker,
                  HelperAttributes& attributes, const StartingPlaces& places) {
  if (attributes.get() && places.active()) {
    pthread_attr_t placed;
    if (pthread_attr_init(&placed) == 0) {
      pthread_attr_setstacksize(&placed, worker_stack_bytes);
      const bool started = places.place(placed, worker) && pthread_create(&thread, &placed, entry, argument) == 0;
      pthread_attr_destroy(&placed);
      if (started) return true;
    }
  }
  return pthread_create(&thread, attributes.get(), entry, argument) == 0;
}

// Helpers started for one call and joined at its end: for a call made while
// another holds the kept helpers, or one the kept helpers do not serve.
struct CallHelper {
  void (*work)(void*, unsigned);
  void* context;
  unsigned index;
  const AffinityMask* widen;  // null: started where the scheduler put it
  pthread_t thread;
};

void* run_call_helper(void* helper_memory) {
  const CallHelper& helper = *static_cast<CallHelper*>(helper_memory);
  if (helper.widen) widen_to(*helper.widen);
  helper.work(helper.context, helper.index);
  return nullptr;
}

void run_on_call_helpers(unsigned workers, void (*work)(void*, unsigned), void* context) {
  // Without room to track the helpers, the calling thread does it all.
  const std::unique_ptr<CallHelper[]> helpers(new (std::nothrow) CallHelper[workers]);
  if (!helpers) return work(context, 0);
  const AffinityMask mask = affinity_mask();
  const StartingPlaces places(mask, workers);
  unsigned started = 0;
  {
    HelperAttributes attributes;
    for (unsigned w = 1; w < workers; ++w, ++started) {
      helpers[w] = CallHelper{work, context, w, places.active() ? &mask : nullptr, pthread_t{}};
      if (!start_helper(helpers[w].thread, run_call_helper, &helpers[w], w, attributes, places)) break;
    }
  }
  work(context, 0);
  for (unsigned w = 1; w <= started; ++w) pthread_join(helpers[w].thread, nullptr);
}

// A futex word: a helper parks on its own until the caller changes it, the
// caller on the count of helpers still at work.
using FutexWord = std::atomic<std::uint32_t>;
static_assert(sizeof(FutexWord) == sizeof(std::uint32_t) && FutexWord::is_always_lock_free,
              "a futex is a plain 32-bit word");

// How long a waiter watches its word before it parks. Waking a parked
// thread costs the waker an interprocessor interrupt for each thread (on a
// virtual machine at that), and as long again passes before the thread
// runs, each a small part of this watch; between two calls of
// tezmor_resample at ratio 0.5 the caller spends less than the watch too.
// Watching for 200 us lets the helpers catch a call that follows another
// with no wake at all, and the caller see its last helper end at once: at
// ratio 0.5 on 8 processors the call is faster than with waiters that park
// at once (`taskset -c 0-7 build/bench/resample_benchmark
// --benchmark_filter=BM_tezmor_resample/channels:3/percent:50/threads:0`,
// with this watch and with none, by turns). A helper that no call follows
// costs 200 us of a processor, then parks.
constexpr std::chrono::microseconds watch_before_parking{200};

void relax() {
#if defined(__x86_64__)
  __builtin_ia32_pause();
#endif
}

// Returns once `word` is no longer `value`.
void wait_for_change(FutexWord& word, std::uint32_t value) {
  const auto watch_until = std::chrono::steady_clock::now() + watch_before_parking;
  while (word.load(std::memory_order_acquire) == value) {
    if (std::chrono::steady_clock::now() < watch_until)
      relax();
    else
      syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0);
  }
}

// Wakes the thread parked on `word`, if one is. One watching it needs no
// wake, but the call costs it little.
void wake(FutexWord& word) {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

// While helpers are started: every signal a program may send blocked, so
// that a kept helper, which outlives the call and parks in the library for
// the rest of the process, is never the thread the kernel picks for a
// signal sent to the process (a host that waits for its signals on a thread
// of its own would lose them). Faults stay deliverable: blocked, they would
// end the process without its handlers.
class SignalsBlocked {
 public:
  SignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    for (int fault : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTRAP, SIGSYS}) sigdelset(&all, fault);
    blocked_ = pthread_sigmask(SIG_BLOCK, &all, &before_) == 0;
  }
  ~SignalsBlocked() {
    if (blocked_) pthread_sigmask(SIG_SETMASK, &before_, nullptr);
  }
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t before_;
  bool blocked_;
};

class KeptHelpers;

struct alignas(64) KeptHelper {
  FutexWord go{0};  // changed by the caller to hand the helper a job
  KeptHelpers* pool = nullptr;
  unsigned index = 0;  // the worker it is in every job
  bool widen = false;  // started on one processor
  pthread_t thread{};
};

// The helpers kept from one call to the next. The one call that holds
// `busy_` owns every member but the helpers' `go`, `remaining_` and what
// the helpers read of a job, and keeps these invariants:
//  - helpers_[0, started_) are live threads with the affinity mask mask_;
//    while no call holds the pool each waits on its `go`, watching it,
//    then parked;
//  - there are processors_in(mask_) - 1 helpers_, so that no call wants
//    more of them than a call on mask_ may use;
//  - job_ changes only while no helper runs it: before the `go` of every
//    helper of the job has changed, and after remaining_ has come to 0.
// A call serves itself from the pool only when its caller's mask is mask_
// (or the pool is remade for its mask) and it wants no more workers than
// the mask has processors; any other call, and a call made while another
// holds the pool, starts helpers of its own as before there was a pool, so
// that calls from many threads never wait for each other.
class KeptHelpers {
 public:
  // Whether the kept helpers took the call; work(context, w) has run for
  // every w below `workers` if so, and nothing has if not.
  bool try_run(unsigned workers, void (*work)(void*, unsigned), void* context) {
    if (busy_.exchange(true, std::memory_order_acquire)) return false;
    const bool ran = run(workers, work, context);
    let_go();
    return ran;
  }

  // Ends the helpers now, or, while a call holds them, as that call lets
  // them go. Either way the next call starts helpers afresh.
  void release() {
    release_wanted_.store(true);
    serve_release();
  }

  // In a child after fork, where only the forking thread lives. A pool that
  // some call held at the fork may be half changed; it stays held, and the
  // child's calls start helpers of their own.
  void forget_threads_in_child() {
    if (!busy_.load(std::memory_order_relaxed)) started_ = 0;
  }

  // A helper's life: a job for every change of its `go`, until the job is
  // none.
  void serve(KeptHelper& helper) {
    if (helper.widen) widen_to(mask_);
    for (std::uint32_t seen = 0;; ++seen) {
      wait_for_change(helper.go, seen);
      if (!job_.work) return;
      job_.work(job_.context, helper.index);
      if (remaining_.fetch_sub(1, std::memory_order_acq_rel) == 1) wake(remaining_);
    }
  }

 private:
  struct Job {
    void (*work)(void*, unsigned) = nullptr;  // null: the helpers end
    void* context = nullptr;
  };

  bool run(unsigned workers, void (*work)(void*, unsigned), void* context) {
    AffinityMask mask = affinity_mask();
    if (!mask.set || workers > processors_in(mask)) return false;
    if (!same_mask(mask, mask_) && !remake(std::move(mask))) return false;
    start_helpers(workers);
    const unsigned helpers = std::min(started_, workers - 1);
    job_ = Job{work, context};
    hand_out(helpers);
    work(context, 0);
    for (std::uint32_t left; (left = remaining_.load(std::memory_order_acquire)) != 0;)
      wait_for_change(remaining_, left);
    return true;
  }

  // Gives the job to the first `helpers` helpers: every one that is still
  // watching its `go` sees it before the caller wakes those parked.
  void hand_out(unsigned helpers) {
    remaining_.store(helpers, std::memory_order_relaxed);
    for (unsigned h = 0; h < helpers; ++h) helpers_[h].go.fetch_add(1, std::memory_order_release);
    for (unsigned h = 0; h < helpers; ++h) wake(helpers_[h].go);
  }

  // Gives the pool back, then ends its helpers if a release was asked for
  // meanwhile. A release and the end of a call may cross: whichever of the
  // two comes second finds the pool free or the release asked for (the
  // flag and the pool's word in one order for all threads), so that no
  // release is lost.
  void let_go() {
    busy_.store(false);
    serve_release();
  }

  void serve_release() {
    while (release_wanted_.load()) {
      if (busy_.exchange(true)) return;  // its holder serves it when done
      if (release_wanted_.exchange(false)) end_helpers();
      busy_.store(false);
    }
  }

  // Ends every helper started: each sees a job of none and returns.
  void end_helpers() {
    job_ = Job{};
    hand_out(started_);
    for (unsigned h = 0; h < started_; ++h) pthread_join(helpers_[h].thread, nullptr);
    started_ = 0;
  }

  // Ends the helpers made for the old mask, and makes room for the new
  // mask's.
  bool remake(AffinityMask mask) {
    end_helpers();
    count_ = processors_in(mask) - 1;
    helpers_.reset(new (std::nothrow) KeptHelper[count_]);
    mask_ = helpers_ ? std::move(mask) : AffinityMask{};
    if (!helpers_) count_ = 0;
    return helpers_ != nullptr;
  }

  static void* run_helper(void* helper_memory) {
    KeptHelper& helper = *static_cast<KeptHelper*>(helper_memory);
    helper.pool->serve(helper);
    return nullptr;
  }

  // Starts helpers until a call of `workers` workers has its helpers or
  // the system gives no more threads.
  void start_helpers(unsigned workers) {
    const unsigned wanted = std::min(workers - 1, count_);
    if (started_ >= wanted) return;
    const StartingPlaces places(mask_, workers);
    HelperAttributes attributes;
    const SignalsBlocked blocked;
    for (; started_ < wanted; ++started_) {
      KeptHelper& helper = helpers_[started_];
      helper.go.store(0, std::memory_order_relaxed);
      helper.pool = this;
      helper.index = started_ + 1;
      helper.widen = places.active();
      if (!start_helper(helper.thread, run_helper, &helper, helper.index, attributes, places)) break;
    }
  }

  std::atomic<bool> busy_{false};
  std::atomic<bool> release_wanted_{false};
  AffinityMask mask_;
  std::unique_ptr<KeptHelper[]> helpers_;
  unsigned count_ = 0, started_ = 0;
  Job job_;
  alignas(64) FutexWord remaining_{0};
};

// The kept helpers of the process, null until first needed.
std::atomic<KeptHelpers*> kept_pool{nullptr};

void forget_kept_threads() {
  if (KeptHelpers* kept = kept_pool.load(std::memory_order_relaxed)) kept->forget_threads_in_child();
}

// The kept helpers of the process, or null. Made on first need and never
// destroyed: the helpers park on it to the end of the process, and a static
// destructor would pull it from under them at exit. For the same reason the
// code they park in is never unloaded: libtezmor.so is linked nodelete, and
// a module of another language that carries the engine inside it is not
// unloaded by its interpreter (CPython never unloads an extension module).
//
// Made with no lock and no guarded static, either of which a fork taken
// while another thread made the pool would leave held for ever in the
// child: threads that race here each make a pool, the first to publish
// it wins and the others delete theirs. The fork handler is in place before
// any pool is published, since a child that believed in its parent's kept
// threads would wait for them for ever; a second one, from a race, does
// nothing more.
KeptHelpers* kept_helpers() {
  if (KeptHelpers* kept = kept_pool.load(std::memory_order_acquire)) return kept;
  static std::atomic<bool> fork_handled{false};
  if (!fork_handled.load(std::memory_order_acquire)) {
    if (pthread_atfork(nullptr, nullptr, forget_kept_threads) != 0) return nullptr;
    fork_handled.store(true, std::memory_order_release);
  }
  KeptHelpers* made = new (std::nothrow) KeptHelpers;
  if (!made) return nullptr;
  KeptHelpers* first = nullptr;
  if (kept_pool.compare_exchange_strong(first, made, std::memory_order_acq_rel, std::memory_order_acquire)) return made;
  delete made;
  return first;
}

}  // namespace

unsigned usable_processors() { return processors_in(affinity_mask()); }

unsigned worker_limit(unsigned threads) {
  const unsigned processors = usable_processors();
  return threads == 0 || threads > processors ? processors : threads;
}

void end_kept_helpers() {
  if (KeptHelpers* kept = kept_helpers()) kept->release();
}

unsigned prepare_workers(unsigned wanted, bool (*prepare)(void*, unsigned), void* context) {
  unsigned prepared = 0;
  while (prepared < wanted && prepare(context, prepared)) ++prepared;
  return prepared;
}

void run_workers(unsigned workers, void (*work)(void*, unsigned), void* context) {
  if (workers == 0) return;
  if (workers == 1) return work(context, 0);
  KeptHelpers* kept = kept_helpers();
  if (kept && kept->try_run(workers, work, context)) return;
  run_on_call_helpers(workers, work, context);
}

bool start_side_thread(pthread_t* thread, void* (*entry)(void*), void* argument) {
  HelperAttributes attributes;
  const SignalsBlocked blocked;
  return pthread_create(thread, attributes.get(), entry, argument) == 0;
}

}  // namespace tezmor::common
