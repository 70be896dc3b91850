// The in-memory resampler from one block into another, as the tests and
// benchmarks call it.
#include "plan.h"
#include "test_support.h"

namespace tezmor::resample {

unsigned resample_fast(const SampleBlock& source, const SampleBlock& destination, unsigned channels, unsigned threads,
                       InstructionSet set) {
  // Unwatched, it is never stopped: it is done on its workers, or had no
  // memory.
  return resample_on_workers(source_rows(source), destination.bits, static_cast<std::ptrdiff_t>(destination.pitch),
                             destination.width, destination.height, channels, threads, set, common::CallWatch{})
      .workers;
}

std::size_t resample_plan_bytes(const ResamplePlan& plan) {
  return sizeof plan + (plan.whole_width ? column_tables_bytes(plan.output_width, plan.channels) : 0);
}

}  // namespace tezmor::resample
