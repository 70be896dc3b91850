// What the caller of a long call sees of it and may do to it: a flag that
// any thread may set to stop the call, reports of how far it has come, and
// a hold on a saved file's last step. The first two are taken between pieces of work (a block of output scanlines, a
// chunk of strips, a piece of a wide scanline), never inside them, so that
// the loops over samples and codes stay free of them.
#pragma once

#include <cstdint>

namespace tezmor::common {

struct CallWatch {
  // Null, or a flag read with an atomic load: nonzero asks the call to stop.
  const int* stop = nullptr;
  // Told on the calling thread alone, so that a host language that checks
  // for its own signals on its main thread can do so from here.
  void (*progress)(void* context, double done) = nullptr;
  void* context = nullptr;
  // Null, or a flag read as `stop` is: nonzero keeps a save's complete,
  // synced file from its name until the flag is zero again or the call is
  // stopped, so that a caller who computed from input that may still turn
  // out unfit has the last word on the result.
  const int* hold = nullptr;
};

// The flag carries no data with it, so a relaxed load suffices.
inline bool stop_asked(const CallWatch& watch) {
  return watch.stop != nullptr && __atomic_load_n(watch.stop, __ATOMIC_RELAXED) != 0;
}

inline bool held(const CallWatch& watch) {
  return watch.hold != nullptr && __atomic_load_n(watch.hold, __ATOMIC_ACQUIRE) != 0;
}

// Tells the share of the work done so far. A share of 1 is kept for the
// caller to tell once the whole call has succeeded: the last rows done are
// not yet a file synced and renamed.
inline void tell_progress(const CallWatch& watch, std::uint64_t done, std::uint64_t total) {
  if (watch.progress != nullptr && done < total)
    watch.progress(watch.context, static_cast<double>(done) / static_cast<double>(total));
}

}  // namespace tezmor::common
