#include <tiffio.h>

#include "console.h"
#include "imageio.h"

void install_library_diagnostics() {
  FreeImage_SetOutputMessage(report_library_message);
  // The TIFF codec reports through its own global handlers, which print to
  // standard error and bypass the library's hook; what matters to the user
  // reaches the hook through the library anyway.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}
