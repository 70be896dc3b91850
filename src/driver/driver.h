// The run of the tool, from the two arguments to the written file, and the
// exit status that each way a run can end maps to.
#pragma once

#include <cstdint>
#include <optional>

#include "console.h"
#include "imageio.h"
#include "resample.h"

namespace tezmor::driver {

enum class RunOutcome {
  written,          // filtered.tif holds the result
  wrong_arguments,  // not exactly two arguments: the usage line
  failed,           // the input or the ratio could not be used, told by its own line
  // This machine could not do the work, whatever the input: the output could
  // not be written (a full disk, no permission, a file size limit, memory gone
  // while writing), or no process or descriptor could be had to decode. A
  // batch runner tries such a file again elsewhere.
  machine_failed,
};

// The one place where outcomes become exit statuses.
int exit_status(RunOutcome outcome);

// The ratio as given on the command line: after any leading white space, the
// longest prefix that reads as a decimal number with optional sign, fraction
// and exponent, rounded as atof rounds it ("2x" is 2, "x2" is 0). Nothing else
// is a number: "0x10" is 0, and so are "inf" and "nan". A number too large for
// a double is infinite; one not zero but too small for any double is the
// smallest one of its sign.
double parse_ratio(const char* ratio_text);

// Shows what a load said: the library's messages, as it gave them, then the
// line for a load that gave no bitmap, and how the run then ends; nothing
// when the load gave a bitmap.
std::optional<RunOutcome> say_if_not_loaded(const imageio::LoadResult& loaded, const char* path);

// Loads, checks, resamples and saves; writes the line for any failure.
RunOutcome run(const char* input_path, const char* ratio_text);

}  // namespace tezmor::driver
