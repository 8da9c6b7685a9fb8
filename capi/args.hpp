// capi/args.hpp: argument binding for functions whose parameters are all required and may each be
// given by position or by keyword, with the interpreter's own error texts.
// Cannot run Python code. The bound pointers are borrowed from the caller's argument array.
#pragma once

#include "capi/error.hpp"

#include <array>
#include <cstddef>

namespace capi {

template <std::size_t N>
struct Signature {
  const char* name;                   // as the caller sees it: "Tall_Heron_Simulator"
  EntryName where;                    // its traceback entry
  std::array<const char*, N> params;  // in order
};

template <std::size_t N>
using Args = std::array<PyObject*, N>;  // borrowed, in parameter order

namespace detail {

[[noreturn]] inline void raise_count(const char* name, std::size_t n, Py_ssize_t given) {
  PyErr_Format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
               "exactly", static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", given);
  throw PythonError{};
}

// The parameter index that the keyword names, or N.
template <std::size_t N>
std::size_t find_param(const Signature<N>& sig, PyObject* key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i]) == 0) return i;
  }
  return N;
}

}  // namespace detail

// Binds vectorcall arguments (METH_FASTCALL | METH_KEYWORDS) to the N parameters.
template <std::size_t N>
Args<N> parse_args(const Signature<N>& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames) {
  if (nargs > static_cast<Py_ssize_t>(N)) detail::raise_count(sig.name, N, nargs);
  Args<N> bound{};
  for (Py_ssize_t i = 0; i < nargs; ++i) bound[static_cast<std::size_t>(i)] = args[i];

  const Py_ssize_t nkw = kwnames ? PyTuple_GET_SIZE(kwnames) : 0;
  for (Py_ssize_t k = 0; k < nkw; ++k) {
    PyObject* key = PyTuple_GET_ITEM(kwnames, k);
    if (!PyUnicode_Check(key)) {
      PyErr_Format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
      throw PythonError{};
    }
    const std::size_t i = detail::find_param(sig, key);
    if (i == N) {
      PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
      throw PythonError{};
    }
    if (bound[i]) {
      PyErr_Format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                   key);
      throw PythonError{};
    }
    bound[i] = args[nargs + k];
  }

  for (std::size_t i = 0; i < N; ++i) {
    if (!bound[i]) detail::raise_count(sig.name, N, static_cast<Py_ssize_t>(i));
  }
  return bound;
}

}  // namespace capi
