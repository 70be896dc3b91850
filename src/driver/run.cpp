#include <memory>

#include "driver.h"
#include "imageio.h"

namespace {

using Bitmap = std::unique_ptr<FIBITMAP, decltype(&release_image)>;

Bitmap owned(FIBITMAP* bitmap) { return Bitmap(bitmap, release_image); }

bool is_supported(FIBITMAP* bitmap) {
  const unsigned depth = FreeImage_GetBPP(bitmap);
  return FreeImage_GetImageType(bitmap) == FIT_BITMAP && (depth == 8 || depth == 24);
}

bool say_if_ratio_unusable(const OutputSize& size, const char* ratio_text) {
  switch (size.check) {
    case SizeCheck::fits: return false;
    case SizeCheck::ratio_not_positive: say_ratio_not_positive(ratio_text); break;
    case SizeCheck::empty: say_ratio_gives_empty_image(ratio_text, size.width, size.height); break;
    case SizeCheck::oversized: say_ratio_gives_oversized_image(ratio_text); break;
  }
  return true;
}

}  // namespace

int exit_status(RunOutcome outcome) {
  switch (outcome) {
    case RunOutcome::written: return 0;
    case RunOutcome::wrong_arguments: return 2;
    case RunOutcome::failed: return 1;
  }
  return 1;
}

RunOutcome run(const char* input_path, const char* ratio_text) {
  Bitmap source = owned(load_image(input_path, 0));
  const double ratio = parse_ratio(ratio_text);
  if (!source) return RunOutcome::failed;
  if (!is_supported(source.get())) {
    say_unsupported_color_mode();
    return RunOutcome::failed;
  }

  const OutputSize size = output_size(ratio, FreeImage_GetWidth(source.get()), FreeImage_GetHeight(source.get()));
  if (say_if_ratio_unusable(size, ratio_text)) return RunOutcome::failed;

  bool expansion_failed = false;
  if (Bitmap expanded = owned(expand_palette(source.get(), &expansion_failed))) source = std::move(expanded);
  if (expansion_failed) {
    say_not_enough_memory(FreeImage_GetWidth(source.get()), FreeImage_GetHeight(source.get()));
    return RunOutcome::failed;
  }

  switch (save_resampled(source.get(), size.width, size.height, output_file_name)) {
    case ResampledSave::written: return RunOutcome::written;
    case ResampledSave::no_memory: say_not_enough_memory(size.width, size.height); break;
    case ResampledSave::not_written: say_could_not_write(output_file_name); break;
  }
  return RunOutcome::failed;
}
