#include <tiffio.h>

#include "imageio.h"

namespace tezmor::imageio {

void install_library_diagnostics(FreeImage_OutputMessageFunction show) {
  FreeImage_SetOutputMessage(show);
  // The TIFF codec reports through its own global handlers, which print to
  // standard error and bypass the library's hook; what matters to the user
  // reaches the hook through the library anyway.
  TIFFSetErrorHandler(nullptr);
  TIFFSetWarningHandler(nullptr);
}

}  // namespace tezmor::imageio
