// tezmor <input_file> <ratio>: scales an 8-bit grey, palette or 24-bit colour
// image by the ratio with a cubic B-spline and writes "filtered.tif" here.
#include <cstdio>

#include "driver.h"
#include "imageio.h"

int main(int argc, char** argv) {
  install_library_diagnostics();
  if (argc != 3) {
    say_usage();
    return exit_status(RunOutcome::wrong_arguments);
  }
  const int status = exit_status(run(argv[1], argv[2]));
  std::fflush(stdout);
  return status;
}
