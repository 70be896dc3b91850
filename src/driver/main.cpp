// tezmor <input_file> <ratio>: scales an 8-bit grey, palette or 24-bit colour
// image by the ratio with a cubic B-spline and writes "filtered.tif" here.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#include "driver.h"
#include "imageio.h"

namespace {

// A standard stream the caller closed is reopened on /dev/null before the
// tool opens anything, so that no descriptor of its own (the decoded image,
// the temporary output) can take its number and receive what is meant for
// that stream. Lines for a closed stream are dropped, as for a full one.
void keep_standard_streams_open() {
  // The streams below are open, so the lowest free number is this one.
  for (int stream = STDIN_FILENO; stream <= STDERR_FILENO; ++stream)
    if (fcntl(stream, F_GETFD) == -1) static_cast<void>(open("/dev/null", O_RDWR));
}

}  // namespace

// The version, in the executable itself in the what(1) convention ("@(#)"
// then the name and the version), so that a batch runner can tell which
// tezmor a host has without running it: the tool takes no option to say it.
[[gnu::used]] extern const char tezmor_what_string[] = "@(#)tezmor " TEZMOR_VERSION_TEXT;

int main(int argc, char** argv) {
  using namespace tezmor::driver;
  keep_standard_streams_open();
  // Whether filtered.tif is written never depends on whether a line can be:
  // a reader that went away makes writes fail, not the tool (nor its decoder,
  // which inherits this) die.
  std::signal(SIGPIPE, SIG_IGN);
  // Nor does a file size limit end the run: a write past it fails (EFBIG),
  // and the run says it could not write filtered.tif, as for a full disk.
  std::signal(SIGXFSZ, SIG_IGN);
  tezmor::imageio::install_library_diagnostics(report_library_message);
  if (argc != 3) {
    say_usage();
    return exit_status(RunOutcome::wrong_arguments);
  }
  const int status = exit_status(run(argv[1], argv[2]));
  std::fflush(stdout);
  return status;
}
