// The Python module tezmor: numpy arrays in and out over libtezmor, the
// tool's pixels and files. Arrays are taken as they are wherever the C
// library can read them (rows top first at any positive stride, each row's
// pixels packed); anything else is copied once into that layout. The
// interpreter's lock is released while pixels are computed or written.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tezmor/tezmor.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace py = pybind11;

namespace {

// A status of the library as the Python exception a caller expects: the
// library's own sentence for every refusal of an argument, MemoryError for
// memory, OSError for the file as Python's own calls raise it: errno, the
// system's words for it and the path.
[[noreturn]] void raise_status(int status, int saved_errno = 0, const std::string& path = "") {
  const std::string message = tezmor_error_message(status);
  switch (status) {
    case TEZMOR_ERROR_OUT_OF_MEMORY: throw std::bad_alloc();
    case TEZMOR_ERROR_WRITE_FAILED: {
      PyErr_SetObject(PyExc_OSError,
                      py::make_tuple(saved_errno, saved_errno ? std::strerror(saved_errno) : message, path).ptr());
      throw py::error_already_set();
    }
    default: throw py::value_error(message);
  }
}

struct Picture {
  py::array_t<std::uint8_t> array;  // keeps the pixels alive while the lock is released
  const std::uint8_t* pixels;
  std::uint32_t width, height;
  std::size_t stride;
  unsigned channels;
};

std::uint32_t side(py::ssize_t extent, const char* what) {
  if (extent < 1) throw py::value_error(std::string("the image is empty: its ") + what + " is 0");
  if (static_cast<std::uint64_t>(extent) > TEZMOR_LARGEST_SIDE)
    throw py::value_error(std::string("the image's ") + what + " is over 2147483647 pixels");
  return static_cast<std::uint32_t>(extent);
}

// The image as the library reads it: uint8, (H, W) or (H, W, 3), rows top
// first; a view whose rows go backwards or whose pixels are not packed is
// copied once, C-contiguous.
Picture picture_of(const py::handle& image) {
  if (!py::isinstance<py::array>(image)) throw py::value_error("the image must be a numpy array of uint8");
  py::array any = py::reinterpret_borrow<py::array>(image);
  if (!any.dtype().is(py::dtype::of<std::uint8_t>()))
    throw py::value_error("the image must be of dtype uint8, not " + std::string(py::str(any.dtype())));
  if (any.ndim() != 2 && any.ndim() != 3)
    throw py::value_error("the image must have shape (H, W) or (H, W, 3), not " + std::to_string(any.ndim()) +
                          " dimensions");
  const unsigned channels = any.ndim() == 3 ? static_cast<unsigned>(any.shape(2)) : 1;
  if (any.ndim() == 3 && channels != 3)
    throw py::value_error("a colour image must have 3 channels, not " + std::to_string(any.shape(2)));
  const std::uint32_t height = side(any.shape(0), "height"), width = side(any.shape(1), "width");
  const bool packed = any.strides(1) == static_cast<py::ssize_t>(channels) && (channels == 1 || any.strides(2) == 1);
  const bool forward = any.strides(0) >= static_cast<py::ssize_t>(width) * channels;
  py::array_t<std::uint8_t> usable =
      packed && forward ? py::reinterpret_borrow<py::array_t<std::uint8_t>>(any)
                        : py::array_t<std::uint8_t>(py::array_t<std::uint8_t, py::array::c_style>::ensure(any));
  return {usable, usable.data(), width, height, static_cast<std::size_t>(usable.strides(0)), channels};
}

py::array_t<std::uint8_t> new_image(std::uint32_t width, std::uint32_t height, unsigned channels) {
  if (channels == 1)
    return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  return py::array_t<std::uint8_t>(
      {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(channels)});
}

py::array_t<std::uint8_t> resampled(const Picture& source, std::uint32_t out_width, std::uint32_t out_height,
                                    unsigned threads) {
  py::array_t<std::uint8_t> output = new_image(out_width, out_height, source.channels);
  std::uint8_t* out = output.mutable_data();
  const std::size_t out_stride = static_cast<std::size_t>(out_width) * source.channels;
  int status;
  {
    py::gil_scoped_release unlocked;
    status = tezmor_resample(source.pixels, source.width, source.height, source.stride, source.channels, out, out_width,
                             out_height, out_stride, threads);
  }
  if (status != TEZMOR_OK) raise_status(status);
  return output;
}

std::pair<std::uint32_t, std::uint32_t> output_size(std::uint64_t width, std::uint64_t height, double ratio) {
  if (width < 1 || height < 1 || width > TEZMOR_LARGEST_SIDE || height > TEZMOR_LARGEST_SIDE)
    raise_status(TEZMOR_ERROR_INVALID_SIZE);
  std::uint32_t out_width = 0, out_height = 0;
  const int status = tezmor_output_size(static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), ratio,
                                        &out_width, &out_height);
  if (status != TEZMOR_OK) raise_status(status);
  return {out_width, out_height};
}

py::array_t<std::uint8_t> resize(const py::handle& image, double ratio, unsigned threads) {
  const Picture source = picture_of(image);
  const auto [out_width, out_height] = output_size(source.width, source.height, ratio);
  return resampled(source, out_width, out_height, threads);
}

py::array_t<std::uint8_t> resize_to(const py::handle& image, std::int64_t width, std::int64_t height,
                                    unsigned threads) {
  const Picture source = picture_of(image);
  if (width < 1 || height < 1 || width > TEZMOR_LARGEST_SIDE || height > TEZMOR_LARGEST_SIDE)
    raise_status(TEZMOR_ERROR_INVALID_SIZE);
  return resampled(source, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height), threads);
}

void write_tiff(const py::object& path, const py::handle& image, std::pair<std::int64_t, std::int64_t> dots_per_metre,
                bool min_is_white, unsigned threads) {
  const Picture picture = picture_of(image);
  const py::object fs_path = py::module_::import("os").attr("fsencode")(path);
  const std::string name = py::bytes(fs_path);
  const auto fits = [](std::int64_t dots) { return dots >= 0 && dots <= INT32_MAX; };
  if (!fits(dots_per_metre.first) || !fits(dots_per_metre.second)) raise_status(TEZMOR_ERROR_INVALID_PICTURE);
  int status, saved_errno;
  {
    py::gil_scoped_release unlocked;
    errno = 0;
    status = tezmor_write_tiff(name.c_str(), picture.pixels, picture.width, picture.height, picture.stride,
                               picture.channels, min_is_white ? 1 : 0, static_cast<std::int32_t>(dots_per_metre.first),
                               static_cast<std::int32_t>(dots_per_metre.second), threads);
    saved_errno = errno;
  }
  if (status != TEZMOR_OK) raise_status(status, saved_errno, py::str(path));
}

}  // namespace

PYBIND11_MODULE(_tezmor, module) {
  module.doc() =
      "tezmor's resampling in Python: cubic B-spline scaling of uint8 grey and RGB arrays, the tezmor tool's pixels "
      "and TIFF files to the byte, on every machine and thread count.";
  module.def("resize", &resize, py::arg("image"), py::arg("ratio"), py::arg("threads") = 0,
             "resize(image, ratio, threads=0) -> numpy.ndarray\n\n"
             "Scales a uint8 array of shape (H, W) or (H, W, 3), rows top first, by ratio: the output is "
             "int(W * ratio) x int(H * ratio), the pixels those of the tezmor tool's filtered.tif of that picture. "
             "Any strides; returns a new C-contiguous array. threads=0 uses every usable processor; the result never "
             "depends on it. ValueError for a bad array, ratio or size, MemoryError when memory runs out.");
  module.def("resize_to", &resize_to, py::arg("image"), py::arg("width"), py::arg("height"), py::arg("threads") = 0,
             "resize_to(image, width, height, threads=0) -> numpy.ndarray\n\n"
             "As resize, to the given width and height (each 1 to 2147483647).");
  module.def("output_size", &output_size, py::arg("width"), py::arg("height"), py::arg("ratio"),
             "output_size(width, height, ratio) -> (out_width, out_height)\n\n"
             "The size resize gives: each side times ratio, rounded to double and truncated. ValueError when the "
             "ratio is not above 0 or a side would be 0 or over 2147483647.");
  module.def("write_tiff", &write_tiff, py::arg("path"), py::arg("image"),
             py::arg("dots_per_metre") = std::pair<std::int64_t, std::int64_t>(0, 0), py::arg("min_is_white") = false,
             py::arg("threads") = 0,
             "write_tiff(path, image, dots_per_metre=(0, 0), min_is_white=False, threads=0)\n\n"
             "Writes image as the tezmor tool writes filtered.tif: LZW with the horizontal predictor, the same bytes; "
             "through a temporary file renamed into place, so an earlier file is replaced only by a complete one. "
             "OSError (with errno) when the file cannot be written.");
  module.attr("__version__") = tezmor_version();
}
