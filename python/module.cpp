// The Python module tezmor: numpy arrays in and out over libtezmor, the
// tool's pixels and files. Arrays are taken as they are wherever the C
// library can read them (rows top first at any positive stride, each row's
// pixels packed); anything else is copied once into that layout. The
// interpreter's lock is released while pixels are computed or written, and
// taken back for a moment now and then on the main thread so that Ctrl-C
// stops a long call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <tezmor/tezmor.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

namespace py = pybind11;

// --- Arguments as they come --------------------------------------------------
//
// pybind11 would convert arguments itself, and answer one it cannot convert
// with a TypeError that prints every argument, whole arrays included. So
// every argument is handed over as the object it is, and checked here, each
// fault raised with its own short message; in help() it shows as the type
// the module expects.

namespace tezmor::python {

template <typename Name>
struct Unconverted {
  py::object object;
};

// An argument type and the name help() shows for it.
#define TEZMOR_ARGUMENT(type, shown_as)                            \
  struct type##Name {                                              \
    static constexpr auto name = py::detail::const_name(shown_as); \
  };                                                               \
  using type = Unconverted<type##Name>

TEZMOR_ARGUMENT(ArrayArgument, "numpy.ndarray");
TEZMOR_ARGUMENT(OptionalArrayArgument, "Optional[numpy.ndarray]");
TEZMOR_ARGUMENT(RealArgument, "float");
TEZMOR_ARGUMENT(IntegerArgument, "int");
TEZMOR_ARGUMENT(FlagArgument, "bool");
TEZMOR_ARGUMENT(ResolutionArgument, "tuple[int, int]");
TEZMOR_ARGUMENT(PathArgument, "Union[str, bytes, os.PathLike]");

}  // namespace tezmor::python

namespace pybind11::detail {

template <typename Name>
struct type_caster<tezmor::python::Unconverted<Name>> {
  PYBIND11_TYPE_CASTER(tezmor::python::Unconverted<Name>, Name::name);

  bool load(handle source, bool) {
    value.object = reinterpret_borrow<object>(source);
    return true;
  }
  static handle cast(const tezmor::python::Unconverted<Name>& result, return_value_policy, handle) {
    return result.object.inc_ref();
  }
};

}  // namespace pybind11::detail

namespace tezmor::python {
namespace {

// --- Errors ------------------------------------------------------------------

std::string type_name(const py::handle& value) { return Py_TYPE(value.ptr())->tp_name; }

[[noreturn]] void wrong_type(const std::string& what, const std::string& expected, const py::handle& value) {
  throw py::type_error(what + " must be " + expected + ", not " + type_name(value));
}

// A status of the library as the Python exception a caller expects: the
// library's own sentence for a refusal the module has not caught first,
// MemoryError for memory, OSError for the file as Python's own calls raise
// it: errno, the system's words for it and the path.
[[noreturn]] void raise_status(int status, int saved_errno = 0, const std::string& path = "") {
  const std::string message = tezmor_error_message(status);
  switch (status) {
    case TEZMOR_ERROR_OUT_OF_MEMORY: throw std::bad_alloc();
    case TEZMOR_ERROR_WRITE_FAILED:
    case TEZMOR_ERROR_NOT_A_FILE: {
      PyErr_SetObject(PyExc_OSError,
                      py::make_tuple(saved_errno, saved_errno ? std::strerror(saved_errno) : message, path).ptr());
      throw py::error_already_set();
    }
    default: throw py::value_error(message);
  }
}

// --- Numbers -----------------------------------------------------------------

// True is an int to Python, but a ratio or a size of True is a slip.
bool is_bool(const py::handle& value) {
  return PyBool_Check(value.ptr()) || py::isinstance(value, py::module_::import("numpy").attr("bool_"));
}

double real_of(const py::handle& value, const char* what) {
  const bool real = PyFloat_Check(value.ptr()) || PyLong_Check(value.ptr()) ||
                    py::isinstance(value, py::module_::import("numbers").attr("Real"));
  if (!real || is_bool(value)) wrong_type(what, "a real number", value);
  const double number = PyFloat_AsDouble(value.ptr());
  if (number == -1.0 && PyErr_Occurred()) throw py::error_already_set();  // an int too large for a double
  return number;
}

// An integer as Python's operator.index takes it, its value clamped to
// the range of a long long: one beyond it is beyond any bound here.
long long integer_of(const py::handle& value, const char* what) {
  if (is_bool(value) || !PyIndex_Check(value.ptr())) wrong_type(what, "an integer", value);
  const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
  if (!index) throw py::error_already_set();
  int overflow = 0;
  const long long number = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
  if (number == -1 && !overflow && PyErr_Occurred()) throw py::error_already_set();
  return overflow < 0 ? LLONG_MIN : overflow > 0 ? LLONG_MAX : number;
}

// An integer within [lowest, highest]; one beyond either end is a
// ValueError that names the bound.
long long bounded_integer_of(const py::handle& value, const char* what, long long lowest, long long highest) {
  const long long number = integer_of(value, what);
  if (number < lowest) throw py::value_error(std::string(what) + " must be at least " + std::to_string(lowest));
  if (number > highest) throw py::value_error(std::string(what) + " must be at most " + std::to_string(highest));
  return number;
}

std::uint32_t side_of(const IntegerArgument& value, const char* what) {
  return static_cast<std::uint32_t>(bounded_integer_of(value.object, what, 1, TEZMOR_LARGEST_SIDE));
}

// Any count from 0 up: above the processors the library counts the
// processors, so a count beyond an unsigned one asks the same.
unsigned threads_of(const IntegerArgument& value) {
  const long long threads = bounded_integer_of(value.object, "threads", 0, LLONG_MAX);
  return static_cast<unsigned>(std::min<long long>(threads, UINT_MAX));
}

// A flag as Python's `if` takes it.
int flag_of(const FlagArgument& value) {
  const int truth = PyObject_IsTrue(value.object.ptr());
  if (truth < 0) throw py::error_already_set();
  return truth;
}

struct Resolution {
  std::int32_t x, y;
};

Resolution resolution_of(const ResolutionArgument& value) {
  const py::handle pair = value.object;
  if (!PySequence_Check(pair.ptr()) || PyUnicode_Check(pair.ptr()) || PyBytes_Check(pair.ptr()))
    wrong_type("dots_per_metre", "a pair of integers", pair);
  const py::sequence sequence = py::reinterpret_borrow<py::sequence>(pair);
  if (sequence.size() != 2)
    throw py::value_error("dots_per_metre must hold 2 numbers, not " + std::to_string(sequence.size()));
  const auto dots = [](const py::handle& item) {
    if (is_bool(item) || !PyIndex_Check(item.ptr())) wrong_type("dots_per_metre", "a pair of integers", item);
    return static_cast<std::int32_t>(bounded_integer_of(item, "dots per metre", 0, INT32_MAX));
  };
  return {dots(sequence[0]), dots(sequence[1])};
}

// --- Images ------------------------------------------------------------------

struct Picture {
  py::array_t<std::uint8_t> array;  // keeps the pixels alive while the lock is released
  const std::uint8_t* pixels;
  std::uint32_t width, height;
  std::size_t stride;
  unsigned channels;
  bool channel_axis;  // (H, W, 1) or (H, W, 3), not (H, W)
};

// Any array of one-byte unsigned samples, whatever its dtype carries
// besides (metadata, a byte order).
bool is_uint8(const py::array& array) { return array.dtype().kind() == 'u' && array.dtype().itemsize() == 1; }

// An ndarray as it is; anything numpy reads as an array (a memoryview, an
// object with __array__ or __array_interface__, such as a picture of
// Pillow's, a list) through numpy.asarray, on the same terms.
py::array array_of(const py::handle& image, const char* what) {
  if (py::isinstance<py::array>(image)) return py::reinterpret_borrow<py::array>(image);
  const bool array_like = PyObject_CheckBuffer(image.ptr()) || PyList_Check(image.ptr()) ||
                          PyTuple_Check(image.ptr()) || py::hasattr(image, "__array__") ||
                          py::hasattr(image, "__array_interface__") || py::hasattr(image, "__array_struct__");
  if (!array_like) wrong_type(what, "a numpy.ndarray", image);
  return py::module_::import("numpy").attr("asarray")(image);
}

std::uint32_t image_side(py::ssize_t extent, const char* what) {
  if (extent < 1) throw py::value_error(std::string("the image is empty: its ") + what + " is 0");
  if (static_cast<std::uint64_t>(extent) > TEZMOR_LARGEST_SIDE)
    throw py::value_error(std::string("the image's ") + what + " is over 2147483647 pixels");
  return static_cast<std::uint32_t>(extent);
}

// The image as the library reads it: uint8, (H, W), (H, W, 1) or (H, W, 3),
// rows top first; a view whose rows go backwards or whose pixels are not
// packed is copied once, C-contiguous.
Picture picture_of(const ArrayArgument& argument) {
  const py::array any = array_of(argument.object, "image");
  if (!is_uint8(any)) throw py::type_error("image must be of dtype uint8, not " + std::string(py::str(any.dtype())));
  if (any.ndim() != 2 && any.ndim() != 3)
    throw py::value_error("image must have shape (H, W), (H, W, 1) or (H, W, 3), not " + std::to_string(any.ndim()) +
                          " dimensions");
  const unsigned channels = any.ndim() == 3 ? static_cast<unsigned>(any.shape(2)) : 1;
  if (channels != 1 && channels != 3)
    throw py::value_error("image must have 1 or 3 channels, not " + std::to_string(any.shape(2)));
  const std::uint32_t height = image_side(any.shape(0), "height"), width = image_side(any.shape(1), "width");
  const bool packed = any.strides(1) == static_cast<py::ssize_t>(channels) && (channels == 1 || any.strides(2) == 1);
  const bool forward = any.strides(0) >= static_cast<py::ssize_t>(width) * channels;
  py::array_t<std::uint8_t> usable =
      packed && forward ? py::reinterpret_borrow<py::array_t<std::uint8_t>>(any)
                        : py::array_t<std::uint8_t>(py::array_t<std::uint8_t, py::array::c_style>::ensure(any));
  return {usable, usable.data(), width, height, static_cast<std::size_t>(usable.strides(0)), channels, any.ndim() == 3};
}

py::array_t<std::uint8_t> new_image(std::uint32_t width, std::uint32_t height, unsigned channels, bool channel_axis) {
  if (!channel_axis)
    return py::array_t<std::uint8_t>({static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width)});
  return py::array_t<std::uint8_t>(
      {static_cast<py::ssize_t>(height), static_cast<py::ssize_t>(width), static_cast<py::ssize_t>(channels)});
}

std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis)
    text += (axis ? ", " : "") + std::to_string(array.shape(axis));
  return text + (array.ndim() == 1 ? ",)" : ")");
}

// The first and one past the last byte an array's elements cover.
std::pair<const char*, const char*> bytes_spanned(const py::array& array) {
  const char* low = static_cast<const char*>(array.data());
  const char* high = low;
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    const py::ssize_t reach = (array.shape(axis) - 1) * array.strides(axis);
    (reach < 0 ? low : high) += reach;
  }
  return {low, high + array.itemsize()};
}

bool overlap(const py::array& one, const py::array& other) {
  const auto [low, high] = bytes_spanned(one);
  const auto [other_low, other_high] = bytes_spanned(other);
  return low < other_high && other_low < high;
}

// --- Ctrl-C ------------------------------------------------------------------
//
// The library tells its progress on the calling thread, between pieces of
// its work. From there, on the main thread, where alone Python runs its
// signal handlers, the interpreter's lock is taken back for a moment to let
// them run; an exception one raises (KeyboardInterrupt) sets the call's
// cancel flag, and is raised once the call has returned. The lock is taken
// at most every 20 ms, so that the work pays nothing for it and a signal is
// seen well within a tenth of a second.

std::uint64_t main_thread_id = 0;

constexpr std::chrono::milliseconds signal_check_interval{20};

class SignalWatch {
 public:
  explicit SignalWatch(unsigned threads) : options_{sizeof options_, threads, &cancel_, nullptr, nullptr} {
    if (PyThread_get_thread_ident() == main_thread_id) {
      options_.progress = check_signals;
      options_.progress_context = this;
    }
  }
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;
  ~SignalWatch() {
    Py_XDECREF(type_);
    Py_XDECREF(value_);
    Py_XDECREF(traceback_);
  }

  const tezmor_options* options() const { return &options_; }

  // With the lock held again after the call: raises what a signal handler
  // raised during it, even if the call had ended by then.
  void raise_if_interrupted() {
    if (!type_) return;
    PyErr_Restore(type_, value_, traceback_);
    type_ = value_ = traceback_ = nullptr;
    throw py::error_already_set();
  }

 private:
  static void check_signals(void* context, double) {
    auto& watch = *static_cast<SignalWatch*>(context);
    const auto now = std::chrono::steady_clock::now();
    if (watch.type_ || now - watch.last_check_ < signal_check_interval) return;
    watch.last_check_ = now;
    const PyGILState_STATE state = PyGILState_Ensure();
    if (PyErr_CheckSignals() != 0) {
      PyErr_Fetch(&watch.type_, &watch.value_, &watch.traceback_);
      __atomic_store_n(&watch.cancel_, 1, __ATOMIC_RELAXED);
    }
    PyGILState_Release(state);
  }

  int cancel_ = 0;
  tezmor_options options_;
  std::chrono::steady_clock::time_point last_check_ = std::chrono::steady_clock::now();
  PyObject *type_ = nullptr, *value_ = nullptr, *traceback_ = nullptr;
};

// --- The calls ---------------------------------------------------------------

// Into the caller's array where the library can write its rows as they lie
// and it shares no byte with the source; through a new array copied into
// it otherwise.
struct Destination {
  py::array_t<std::uint8_t> array;
  std::uint8_t* rows;
  std::size_t stride;
  py::object out;  // None, or the caller's array to copy into
};

Destination destination_of(const py::object& out, const Picture& source, std::uint32_t width, std::uint32_t height) {
  const auto made = [&] {
    py::array_t<std::uint8_t> array = new_image(width, height, source.channels, source.channel_axis);
    return Destination{array, array.mutable_data(), std::size_t{width} * source.channels, py::none()};
  };
  if (out.is_none()) return made();
  if (!py::isinstance<py::array>(out)) wrong_type("out", "a numpy.ndarray", out);
  py::array array = py::reinterpret_borrow<py::array>(out);
  if (!is_uint8(array)) throw py::type_error("out must be of dtype uint8, not " + std::string(py::str(array.dtype())));
  const bool shaped = array.ndim() == (source.channel_axis ? 3 : 2) && array.shape(0) == py::ssize_t{height} &&
                      array.shape(1) == py::ssize_t{width} &&
                      (array.ndim() == 2 || array.shape(2) == static_cast<py::ssize_t>(source.channels));
  if (!shaped)
    throw py::value_error("out must have shape " +
                          shape_text(new_image(width, height, source.channels, source.channel_axis)) + ", not " +
                          shape_text(array));
  if (!array.writeable()) throw py::value_error("out is read-only");
  const bool packed = array.strides(1) == static_cast<py::ssize_t>(source.channels) &&
                      (array.ndim() == 2 || source.channels == 1 || array.strides(2) == 1);
  const bool forward = array.strides(0) >= static_cast<py::ssize_t>(width) * source.channels;
  if (!packed || !forward || overlap(array, source.array)) {
    Destination through = made();
    through.out = out;
    return through;
  }
  return {py::reinterpret_borrow<py::array_t<std::uint8_t>>(array), static_cast<std::uint8_t*>(array.mutable_data()),
          static_cast<std::size_t>(array.strides(0)), out};
}

ArrayArgument resampled(const Picture& source, std::uint32_t width, std::uint32_t height, unsigned threads,
                        const OptionalArrayArgument& out) {
  Destination destination = destination_of(out.object, source, width, height);
  SignalWatch watch(threads);
  int status;
  {
    py::gil_scoped_release unlocked;
    status = tezmor_resample_ex(source.pixels, source.width, source.height, source.stride, source.channels,
                                destination.rows, width, height, destination.stride, watch.options());
  }
  watch.raise_if_interrupted();
  if (status != TEZMOR_OK) raise_status(status);
  if (destination.out.is_none()) return {destination.array};
  if (!destination.out.is(destination.array)) destination.out[py::ellipsis()] = destination.array;
  return {destination.out};
}

std::pair<std::uint32_t, std::uint32_t> size_for(std::uint32_t width, std::uint32_t height, double ratio) {
  std::uint32_t out_width = 0, out_height = 0;
  const int status = tezmor_output_size(width, height, ratio, &out_width, &out_height);
  switch (status) {
    case TEZMOR_OK: return {out_width, out_height};
    case TEZMOR_ERROR_RATIO_NOT_POSITIVE: throw py::value_error("ratio must be a finite number above 0");
    case TEZMOR_ERROR_EMPTY_OUTPUT: throw py::value_error("ratio leaves no pixel: the output would be empty");
    case TEZMOR_ERROR_OVERSIZED_OUTPUT:
      throw py::value_error("ratio is too large: a side would be over 2147483647 pixels");
  }
  raise_status(status);
}

std::pair<std::uint32_t, std::uint32_t> output_size(const IntegerArgument& width, const IntegerArgument& height,
                                                    const RealArgument& ratio) {
  const std::uint32_t in_width = side_of(width, "width"), in_height = side_of(height, "height");
  return size_for(in_width, in_height, real_of(ratio.object, "ratio"));
}

ArrayArgument resize(const ArrayArgument& image, const RealArgument& ratio, const IntegerArgument& threads,
                     const OptionalArrayArgument& out) {
  const Picture source = picture_of(image);
  const auto [out_width, out_height] = size_for(source.width, source.height, real_of(ratio.object, "ratio"));
  return resampled(source, out_width, out_height, threads_of(threads), out);
}

ArrayArgument resize_to(const ArrayArgument& image, const IntegerArgument& width, const IntegerArgument& height,
                        const IntegerArgument& threads, const OptionalArrayArgument& out) {
  const Picture source = picture_of(image);
  const std::uint32_t out_width = side_of(width, "width"), out_height = side_of(height, "height");
  return resampled(source, out_width, out_height, threads_of(threads), out);
}

std::string file_name_of(const PathArgument& path) {
  const py::handle value = path.object;
  if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()) && !py::hasattr(value, "__fspath__"))
    wrong_type("path", "a str, bytes or os.PathLike", value);
  // A NUL inside would cut the path short at the system's calls, so it is
  // refused as Python's own calls refuse it.
  std::string name = py::bytes(py::module_::import("os").attr("fsencode")(value));
  if (name.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
  return name;
}

// What a file of the picture says of it, checked one fault at a time.
struct FileTerms {
  std::string name;
  Resolution resolution;
  int min_is_white;
};

FileTerms file_terms(const PathArgument& path, const ResolutionArgument& dots_per_metre,
                     const FlagArgument& min_is_white, unsigned channels) {
  FileTerms terms{file_name_of(path), resolution_of(dots_per_metre), flag_of(min_is_white)};
  if (terms.min_is_white && channels != 1) throw py::value_error("only a grey image can be min_is_white");
  return terms;
}

// Runs a write with the lock released and raises what it ended with.
template <typename Write>
void written(const FileTerms& terms, const PathArgument& path, unsigned threads, Write write) {
  SignalWatch watch(threads);
  int status, saved_errno;
  {
    py::gil_scoped_release unlocked;
    errno = 0;
    status = write(terms, watch.options());
    saved_errno = errno;
  }
  watch.raise_if_interrupted();
  if (status != TEZMOR_OK) raise_status(status, saved_errno, py::str(path.object));
}

void write_tiff(const PathArgument& path, const ArrayArgument& image, const ResolutionArgument& dots_per_metre,
                const FlagArgument& min_is_white, const IntegerArgument& threads) {
  const Picture picture = picture_of(image);
  const FileTerms terms = file_terms(path, dots_per_metre, min_is_white, picture.channels);
  written(terms, path, threads_of(threads), [&](const FileTerms& file, const tezmor_options* options) {
    return tezmor_write_tiff_ex(file.name.c_str(), picture.pixels, picture.width, picture.height, picture.stride,
                                picture.channels, file.min_is_white, file.resolution.x, file.resolution.y, options);
  });
}

void resize_to_tiff(const PathArgument& path, const ArrayArgument& image, const IntegerArgument& width,
                    const IntegerArgument& height, const ResolutionArgument& dots_per_metre,
                    const FlagArgument& min_is_white, const IntegerArgument& threads) {
  const Picture source = picture_of(image);
  const std::uint32_t out_width = side_of(width, "width"), out_height = side_of(height, "height");
  const FileTerms terms = file_terms(path, dots_per_metre, min_is_white, source.channels);
  written(terms, path, threads_of(threads), [&](const FileTerms& file, const tezmor_options* options) {
    return tezmor_resample_to_tiff_ex(file.name.c_str(), source.pixels, source.width, source.height, source.stride,
                                      source.channels, out_width, out_height, file.min_is_white, file.resolution.x,
                                      file.resolution.y, options);
  });
}

// What the tool writes for a picture that gives none: the imaging
// library's own 72 dots per inch, 2835 dots per metre.
constexpr int tool_dots_per_metre = 2835;

}  // namespace
}  // namespace tezmor::python

PYBIND11_MODULE(_tezmor, module) {
  using namespace tezmor::python;
  main_thread_id = py::module_::import("threading").attr("main_thread")().attr("ident").cast<std::uint64_t>();
  const py::object resolution = py::make_tuple(tool_dots_per_metre, tool_dots_per_metre);
  module.doc() =
      "tezmor's resampling in Python: cubic B-spline scaling of uint8 grey and RGB arrays, the tezmor tool's pixels "
      "and TIFF files to the byte, on every machine and thread count.";
  module.def("resize", &resize, py::arg("image"), py::arg("ratio"), py::arg("threads") = 0, py::kw_only(),
             py::arg("out") = py::none(),
             "Scales a uint8 array of shape (H, W), (H, W, 1) or (H, W, 3), rows top first, by ratio: the output is "
             "int(W * ratio) x int(H * ratio), of the same number of axes, its pixels those of the tezmor tool's "
             "filtered.tif of that picture. Any strides; anything numpy.asarray reads (a memoryview, a Pillow "
             "picture) is read so. Returns a new C-contiguous array, or out, an array of the result's shape and "
             "dtype uint8, written in place. threads=0 uses every usable processor; the result never depends on it.\n\n"
             "TypeError for an argument of the wrong type (a dtype other than uint8 among them), ValueError for a "
             "wrong value, MemoryError when memory runs out; Ctrl-C stops it with KeyboardInterrupt, leaving out "
             "partly written.");
  module.def("resize_to", &resize_to, py::arg("image"), py::arg("width"), py::arg("height"), py::arg("threads") = 0,
             py::kw_only(), py::arg("out") = py::none(),
             "As resize, to the given width and height (each 1 to 2147483647).");
  module.def("output_size", &output_size, py::arg("width"), py::arg("height"), py::arg("ratio"),
             "The size resize gives: each side times ratio, rounded to double and truncated. ValueError when the "
             "ratio is not above 0 or a side would be 0 or over 2147483647.");
  module.def("write_tiff", &write_tiff, py::arg("path"), py::arg("image"), py::arg("dots_per_metre") = resolution,
             py::arg("min_is_white") = false, py::arg("threads") = 0,
             "Writes image as the tezmor tool writes filtered.tif: LZW with the horizontal predictor, the same bytes, "
             "at the tool's resolution for a picture that gives none (2835 dots per metre, 72 per inch) unless told "
             "another; through a temporary file renamed into place, so an earlier file is replaced only by a "
             "complete one, which keeps its permission bits; a symbolic link is itself replaced. OSError (with "
             "errno) when the file cannot be written, IsADirectoryError for a folder and OSError with errno ENOTSUP "
             "for a FIFO, device or socket, which are left as they were; ValueError for a path with a NUL in it. "
             "Ctrl-C stops it with KeyboardInterrupt, leaving no file.");
  module.def("resize_to_tiff", &resize_to_tiff, py::arg("path"), py::arg("image"), py::arg("width"), py::arg("height"),
             py::arg("dots_per_metre") = resolution, py::arg("min_is_white") = false, py::arg("threads") = 0,
             "write_tiff(path, resize_to(image, width, height), ...), the same file, but computed a few strips at a "
             "time as it is written: the result is never held whole, so it may be larger than memory.");
  module.attr("__version__") = tezmor_version();
}
