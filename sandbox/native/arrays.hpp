// sandbox/native/arrays.hpp: the numpy arrays that the sandbox's native calls take, through the
// buffer protocol: each argument held as a C-contiguous buffer of one element type and number of
// dimensions, and the checks of what the calls index with.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "capi/load.hpp"

namespace sandbox_native {

// The element types the call takes, as the buffer protocol names them.
enum class Kind { kFloat64, kInt64 };

inline bool format_is(const char* format, Kind kind) {
  if (!format) return false;  // unsigned bytes: neither kind
  // A native or little-endian prefix names the same layout on the little-endian machines that
  // numpy and we run on; anything else is refused.
  if (*format == '@' || *format == '=' ||
      (*format == '<' && std::endian::native == std::endian::little)) {
    ++format;
  }
  if (kind == Kind::kFloat64) return std::strcmp(format, "d") == 0;
  return (std::strcmp(format, "q") == 0 && sizeof(long long) == 8) ||
         (std::strcmp(format, "l") == 0 && sizeof(long) == 8);
}

// One argument's buffer, C-contiguous, of one element type and a number of dimensions, held for
// the call.
class View {
 public:
  View(PyObject* obj, const char* name, Kind kind, int ndim, bool writable) {
    const int flags = PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | (writable ? PyBUF_WRITABLE : 0);
    if (PyObject_GetBuffer(obj, &view_, flags) < 0) {
      PyErr_Clear();
      refuse(name, kind, ndim, writable);
    }
    if (view_.ndim != ndim || view_.itemsize != 8 || !format_is(view_.format, kind)) {
      PyBuffer_Release(&view_);  // no destructor runs for a constructor that throws
      refuse(name, kind, ndim, writable);
    }
    held_ = true;
  }
  View(const View&) = delete;
  View& operator=(const View&) = delete;
  ~View() {
    if (held_ && capi::may_touch_python()) PyBuffer_Release(&view_);
  }

  std::size_t size(int dimension = 0) const {
    return static_cast<std::size_t>(view_.shape[dimension]);
  }
  std::size_t bytes() const { return static_cast<std::size_t>(view_.len); }
  const void* begin() const { return view_.buf; }
  double* floats() const { return static_cast<double*>(view_.buf); }
  const std::int64_t* ints() const { return static_cast<const std::int64_t*>(view_.buf); }
  std::int64_t* writable_ints() const { return static_cast<std::int64_t*>(view_.buf); }

 private:
  [[noreturn]] static void refuse(const char* name, Kind kind, int ndim, bool writable) {
    capi::raise_format(PyExc_TypeError, "%s must be a C-contiguous%s %s array of %d dimension%s",
                       name, writable ? " writable" : "",
                       kind == Kind::kFloat64 ? "float64" : "int64", ndim, ndim == 1 ? "" : "s");
  }

  Py_buffer view_{};
  bool held_ = false;
};

[[noreturn]] inline void refuse_value(const char* what) { capi::raise(PyExc_ValueError, what); }

// Every entry in [low, high), and (where ascending) each above the one before.
inline void check_range(const View& v, std::int64_t low, std::int64_t high, bool ascending,
                        const char* what) {
  const std::int64_t* p = v.ints();
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (p[i] < low || p[i] >= high || (ascending && i && p[i] <= p[i - 1])) refuse_value(what);
  }
}

inline std::int64_t as_count(PyObject* obj, const char* what) {
  const long long value = PyLong_AsLongLong(obj);
  if (value == -1 && PyErr_Occurred()) throw capi::PythonError{};
  if (value < 0) refuse_value(what);
  return value;
}

}  // namespace sandbox_native
