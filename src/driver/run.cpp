#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "driver.h"
#include "imageio.h"
#include "resample.h"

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

// The file describes the result resample_bspline would give: the source's
// channels and dots per metre, and for 8 bits the grey palette, inverted for
// a min-is-white source.
TiffPicture output_picture(FIBITMAP* source, const OutputSize& size) {
  const unsigned channels = FreeImage_GetBPP(source) >> 3;
  return {size.width,
          size.height,
          channels,
          channels == 1 && is_min_is_white(source),
          FreeImage_GetDotsPerMeterX(source),
          FreeImage_GetDotsPerMeterY(source)};
}

struct FreeMemory {
  void operator()(void* memory) const { std::free(memory); }
};
using Memory = std::unique_ptr<void, FreeMemory>;

// The resampled picture, computed a chunk of scanlines at a time on the
// writer's workers, each with a workspace of its own.
struct ResampledRows {
  const ResamplePlan* plan;
  std::uint32_t height;
  std::vector<Memory> workspaces;
};

void produce_resampled_rows(void* context, unsigned worker, std::uint32_t first, std::uint32_t end, std::uint8_t* rows,
                            std::size_t stride) {
  const auto& resampled = *static_cast<const ResampledRows*>(context);
  // The file stores the top of the picture first, the library's bitmaps the
  // bottom: file row f is scanline height - 1 - f.
  resample_rows(*resampled.plan, resampled.height - end, resampled.height - first,
                rows + std::size_t{end - first - 1} * stride, -static_cast<std::ptrdiff_t>(stride),
                resampled.workspaces[worker].get());
}

using Plan = std::unique_ptr<ResamplePlan, decltype(&release_resample_plan)>;

// Resamples the source straight into the file, never holding the whole
// result: false when the plan or the workspaces cannot be had, and *written
// says whether the file was then written.
bool save_resampled(FIBITMAP* source, const OutputSize& size, bool* written) {
  const unsigned channels = FreeImage_GetBPP(source) >> 3;
  const SampleBlock block = {FreeImage_GetBits(source), FreeImage_GetPitch(source), FreeImage_GetWidth(source),
                             FreeImage_GetHeight(source)};
  const Plan plan(plan_resample(block, size.width, size.height, channels, best_instruction_set()),
                  release_resample_plan);
  if (!plan) return false;
  ResampledRows resampled{plan.get(), size.height, {}};
  // One worker per usable processor, as many as have a workspace.
  const unsigned processors = usable_processors();
  const std::size_t workspace_bytes = resample_workspace_bytes(*plan);
  try {
    resampled.workspaces.reserve(processors);
    while (resampled.workspaces.size() < processors) {
      Memory workspace(std::aligned_alloc(64, workspace_bytes));
      if (!workspace) break;
      resampled.workspaces.push_back(std::move(workspace));
    }
  } catch (const std::bad_alloc&) {
  }
  if (resampled.workspaces.empty()) return false;
  *written =
      save_streamed(output_picture(source, size), output_file_name, static_cast<unsigned>(resampled.workspaces.size()),
                    RowProducer{produce_resampled_rows, &resampled});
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

  bool written = false;
  if (!save_resampled(source.get(), size, &written)) {
    say_not_enough_memory(size.width, size.height);
    return RunOutcome::failed;
  }
  if (!written) {
    say_could_not_write(output_file_name);
    return RunOutcome::failed;
  }
  return RunOutcome::written;
}
