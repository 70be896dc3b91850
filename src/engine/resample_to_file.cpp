// The resampler feeding the streamed writer: the tool's path, and the C
// library's, from a source in memory to a file, the result never whole.
#include <chrono>
#include <memory>
#include <new>
#include <thread>
#include <utility>

#include "engine.h"

namespace tezmor::engine {

namespace {

struct ResampledRows {
  const resample::ResamplePlan* plan;
  unsigned channels;
  const ChannelOrder& order;
  bool reorder;
  std::unique_ptr<resample::AlignedMemory[]> workspaces;
  unsigned most_workers;
  bool first_workspace_refused;
  const std::atomic<std::uint32_t>* arrived;  // null: the source is whole
  common::CallWatch watch;
};

// Until the source rows that output rows up to end_row read have come, or
// the save is to stop. The wait is short, a row's decoding at the most, and
// polled: the rows come from another process.
void wait_for_source(const ResampledRows& resampled, std::uint32_t end_row) {
  if (!resampled.arrived) return;
  const std::uint32_t needed = resample::source_rows_reached(*resampled.plan, end_row);
  while (resampled.arrived->load(std::memory_order_acquire) < needed && !common::stop_asked(resampled.watch))
    std::this_thread::sleep_for(std::chrono::microseconds(100));
}

bool prepare_workspace(void* context, unsigned worker) {
  auto& resampled = *static_cast<ResampledRows*>(context);
  if (worker >= resampled.most_workers) return false;
  resampled.workspaces[worker] = resample::new_workspace(*resampled.plan);
  if (!resampled.workspaces[worker] && worker == 0) resampled.first_workspace_refused = true;
  return resampled.workspaces[worker] != nullptr;
}

void produce_resampled_rows(void* context, unsigned worker, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                            std::size_t stride) {
  const auto& resampled = *static_cast<const ResampledRows*>(context);
  wait_for_source(resampled, end);
  resample::resample_rows(*resampled.plan, first, end, rows, static_cast<std::ptrdiff_t>(stride),
                          resampled.workspaces[worker].get());
  if (resampled.reorder) to_file_channel_order(rows, std::size_t{end - first} * stride / 3, resampled.order);
}

void produce_resampled_columns(void* context, unsigned worker, std::uint32_t row, std::uint32_t first_column,
                               std::uint32_t end_column, std::uint8_t* bytes) {
  const auto& resampled = *static_cast<const ResampledRows*>(context);
  wait_for_source(resampled, row + 1);
  resample::resample_columns(*resampled.plan, row, row + 1, first_column, end_column, bytes, 0,
                             resampled.workspaces[worker].get());
  if (resampled.reorder) to_file_channel_order(bytes, end_column - first_column, resampled.order);
}

// The writer's outcome as the engine's: memory that ran out was the
// producer's where it could not get its first worker ready.
SaveStatus status_of_save(tiff::SaveResult result, bool producer_refused) {
  switch (result) {
    case tiff::SaveResult::written: return SaveStatus::written;
    case tiff::SaveResult::no_memory:
      return producer_refused ? SaveStatus::no_memory_to_resample : SaveStatus::no_memory_to_write;
    case tiff::SaveResult::stopped: return SaveStatus::stopped;
    case tiff::SaveResult::not_a_file: return SaveStatus::not_a_file;
    case tiff::SaveResult::not_written: break;
  }
  return SaveStatus::not_written;
}

}  // namespace

SaveStatus save_rows(const RowsInMemory& rows, const tiff::TiffPicture& picture, const char* name, unsigned threads,
                     const common::CallWatch& watch) {
  return status_of_save(tiff::save_streamed(picture, name, threads, rows_producer(rows), watch), false);
}

void to_file_channel_order(std::uint8_t* pixels, std::size_t count, const ChannelOrder& order) {
  // The order is read once: for all the compiler knows, a store to the
  // pixels could change it.
  const unsigned red_at = order[0], green_at = order[1], blue_at = order[2];
  if (red_at == 2 && green_at == 1 && blue_at == 0) {
    // Blue, green, red: the imaging library's order on little-endian
    // machines, and the resampler's. A loop the compiler vectorises.
    for (std::size_t at = 0; at < count * 3; at += 3) std::swap(pixels[at], pixels[at + 2]);
    return;
  }
  for (std::uint8_t* pixel = pixels; pixel < pixels + count * 3; pixel += 3) {
    const std::uint8_t red = pixel[red_at], green = pixel[green_at], blue = pixel[blue_at];
    pixel[0] = red, pixel[1] = green, pixel[2] = blue;
  }
}

SaveStatus save_resampled(const resample::SourceRows& source, const ChannelOrder& order,
                          const tiff::TiffPicture& picture, const char* name, unsigned threads,
                          const common::CallWatch& watch, const std::atomic<std::uint32_t>* arrived) {
  const resample::HeldPlan plan(resample::plan_resample_source(source, picture.width, picture.height, picture.channels,
                                                               resample::best_instruction_set()));
  const bool reorder =
      picture.channels == 3 &&
      (order[0] != file_channel_order[0] || order[1] != file_channel_order[1] || order[2] != file_channel_order[2]);
  const unsigned workers = common::worker_limit(threads);
  ResampledRows resampled{plan.get(), picture.channels, order, reorder, nullptr, workers, false, arrived, watch};
  if (plan) resampled.workspaces.reset(new (std::nothrow) resample::AlignedMemory[workers]);
  if (!resampled.workspaces) return SaveStatus::no_memory_to_resample;
  const tiff::RowProducer producer{produce_resampled_rows, &resampled, prepare_workspace, produce_resampled_columns,
                                   plan ? static_cast<std::uint32_t>(resample::resample_column_piece(*plan)) : 1};
  const tiff::SaveResult result = tiff::save_streamed(picture, name, workers, producer, watch);
  return status_of_save(result, resampled.first_workspace_refused);
}

}  // namespace tezmor::engine
