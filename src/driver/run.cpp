#include <memory>
#include <optional>

#include "driver.h"
#include "imageio.h"
#include "replacing_file.h"

namespace tezmor::driver {

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&imageio::release_image)>;

Bitmap owned(FIBITMAP* bitmap) { return Bitmap(bitmap, imageio::release_image); }

bool is_supported(FIBITMAP* bitmap) {
  const unsigned depth = FreeImage_GetBPP(bitmap);
  return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (depth == 8 || depth == 24);
}

bool say_if_ratio_unusable(const resample::OutputSize& size, const char* ratio_text) {
  switch (size.check) {
    case resample::SizeCheck::fits: return false;
    case resample::SizeCheck::ratio_not_positive: say_ratio_not_positive(ratio_text); break;
    case resample::SizeCheck::empty: say_ratio_gives_empty_image(ratio_text, size.width, size.height); break;
    case resample::SizeCheck::oversized: say_ratio_gives_oversized_image(ratio_text); break;
  }
  return true;
}

// The run's outcome after its save, with the tool's line for a failed one.
RunOutcome said_for_save(engine::SaveStatus status, const resample::OutputSize& size) {
  switch (status) {
    case engine::SaveStatus::written: return RunOutcome::written;
    case engine::SaveStatus::no_memory_to_resample: say_not_enough_memory(size.width, size.height); break;
    // The tool's line for a save that had no memory for its writer, as for
    // any other save that failed.
    case engine::SaveStatus::no_memory_to_write:
    case engine::SaveStatus::not_written:
    case engine::SaveStatus::not_a_file:
    case engine::SaveStatus::stopped:  // the tool never asks a save to stop
      say_could_not_write(imageio::output_file_name);
      return RunOutcome::machine_failed;
  }
  return RunOutcome::failed;
}

}  // namespace

std::optional<RunOutcome> say_if_not_loaded(const imageio::LoadResult& loaded, const char* path) {
  for (const imageio::LibraryMessage& message : loaded.messages)
    report_library_message(message.format, message.text.c_str());
  switch (loaded.failure) {
    case imageio::LoadFailure::none: return std::nullopt;
    case imageio::LoadFailure::not_found: say_not_found(path); break;
    case imageio::LoadFailure::not_readable: say_not_readable(path); break;
    case imageio::LoadFailure::no_descriptor_free: say_no_descriptor_free(path); return RunOutcome::machine_failed;
    case imageio::LoadFailure::no_decoder_process: say_no_decoder_process(path); return RunOutcome::machine_failed;
    case imageio::LoadFailure::decoder_killed: say_could_not_decode(path, loaded.signal_number); break;
    case imageio::LoadFailure::over_file_size_limit: say_over_file_size_limit(path, loaded.width, loaded.height); break;
    case imageio::LoadFailure::no_memory: say_not_enough_memory(loaded.width, loaded.height); break;
  }
  return RunOutcome::failed;
}

int exit_status(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::written: return 0;
    case RunOutcome::wrong_arguments: return 2;
    case RunOutcome::failed: return 1;
    case RunOutcome::machine_failed: return 3;
  }
  return 1;
}

RunOutcome run(const char* input_path, const char* ratio_text) {
  // What a run killed mid-save left of its filtered.tif goes first.
  common::sweep_abandoned_temporaries(imageio::output_file_name);
  const double ratio = parse_ratio(ratio_text);
  const imageio::LoadedAndSaved as_decoded =
      imageio::load_and_save_as_decoded(input_path, 0, ratio, imageio::output_file_name);
  const imageio::LoadResult& loaded = as_decoded.load;
  Bitmap source = owned(loaded.bitmap);
  if (const std::optional<RunOutcome> failure = say_if_not_loaded(loaded, input_path)) return *failure;
  if (as_decoded.saved_as_decoded)
    return said_for_save(as_decoded.status, resample::output_size(ratio, loaded.width, loaded.height));
  if (!is_supported(source.get())) {
    say_unsupported_color_mode();
    return RunOutcome::failed;
  }

  const resample::OutputSize size =
      resample::output_size(ratio, FreeImage_GetWidth(source.get()), FreeImage_GetHeight(source.get()));
  if (say_if_ratio_unusable(size, ratio_text)) return RunOutcome::failed;

  const imageio::ExpandedPalette expansion = imageio::expand_palette(source.get());
  if (expansion.outcome == imageio::Expansion::expanded) source = owned(expansion.bitmap);
  if (expansion.outcome == imageio::Expansion::no_memory) {
    say_not_enough_memory(FreeImage_GetWidth(source.get()), FreeImage_GetHeight(source.get()));
    return RunOutcome::failed;
  }

  return said_for_save(imageio::save_bitmap_resampled(source.get(), size.width, size.height, imageio::output_file_name),
                       size);
}

}  // namespace tezmor::driver
