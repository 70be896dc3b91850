// The one worker pool of the system: resampling in memory and the streamed
// TIFF writer both run on it. For each piece of work each worker's memory
// is had first, worker by worker, so that memory that runs short means
// fewer workers rather than a failure; then every prepared worker runs,
// the calling thread being worker 0 and the others helper threads, which
// are kept from one call to the next (see workers.cpp).
#pragma once

#include <pthread.h>

namespace tezmor::common {

// How many processors this process may run on: its affinity mask, so that
// taskset and CPU sets are honoured. At least 1.
unsigned usable_processors();

// The most workers a call given `threads` runs: the usable processors for
// 0, and for any count above them. More workers than processors would only
// share them out, each costing its own thread and memory, so a caller's
// count is a bound, never a demand. Every call sizes its workers by this,
// and then by its work.
unsigned worker_limit(unsigned threads);

// Calls prepare(context, w) for w = 0, 1, ... up to wanted - 1 and stops at
// the first that returns false; returns how many did not. A worker that
// could not be prepared must have kept nothing that the later run needs.
unsigned prepare_workers(unsigned wanted, bool (*prepare)(void* context, unsigned worker), void* context);

// Runs work(context, w) for every w below `workers`, w = 0 on the calling
// thread and the others on helper threads with small stacks and the
// caller's affinity mask, and returns when all have. Helpers are kept for
// later calls; a call made while another uses them gets helpers of its
// own, so that calls from many threads never wait for each other, and a
// forked child starts afresh. A thread the system does not give runs
// nothing, so the work must be shared out as workers come for it, never
// assigned in advance. Never throws.
void run_workers(unsigned workers, void (*work)(void* context, unsigned worker), void* context);

// Ends the helper threads kept for later calls, so that a host program
// can have none left once it is done with the library; a call that holds
// them at the time ends them as it returns. Later calls start helpers
// afresh. Safe from any thread at any time, inside a call included.
void end_kept_helpers();

// Starts a thread beside the workers for work that waits on the system
// rather than computes (a file's sync), with the helpers' small stack and,
// as theirs, every signal a program may send blocked; false where the
// system gives none. The caller joins it.
bool start_side_thread(pthread_t* thread, void* (*entry)(void*), void* argument);

}  // namespace tezmor::common
