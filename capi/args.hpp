// capi/args.hpp: argument binding for functions whose parameters are all required and may each be
// given by position or by keyword, with the interpreter's own error texts. Each function takes its
// arguments as a small struct of named fields, filled by the parser from the call's positional
// tuple and keyword dict (METH_VARARGS | METH_KEYWORDS: the entry form that receives a `**`
// mapping as the caller wrote it, so a key that is not a str reaches our own check).
// Cannot run Python code. The bound pointers are borrowed from the caller's arguments.
#pragma once

#include <array>
#include <cstddef>

#include "capi/error.hpp"

namespace capi {

// One parameter: its name, and the field of the argument struct T that receives it.
template <class T>
struct Param {
  const char* name;
  PyObject* T::*field;
};

template <class T, std::size_t N>
struct Signature {
  using Args = T;
  const char* name;                // as the caller sees it: "Tall_Heron_Simulator"
  EntryName where;                 // its traceback entry
  std::array<Param<T>, N> params;  // in order
};

namespace detail {

[[noreturn]] inline void raise_count(const char* name, std::size_t n, Py_ssize_t given) {
  raise_format(PyExc_TypeError, "%.200s() takes %.8s %zd positional argument%.1s (%zd given)", name,
               "exactly", static_cast<Py_ssize_t>(n), n == 1 ? "" : "s", given);
}

// The parameter index that the keyword (a str) names, or N.
template <class T, std::size_t N>
std::size_t find_param(const Signature<T, N>& sig, PyObject* key) {
  for (std::size_t i = 0; i < N; ++i) {
    if (PyUnicode_CompareWithASCIIString(key, sig.params[i].name) == 0) return i;
  }
  return N;
}

}  // namespace detail

// What keeps the values bound by keyword alive until the call returns: the keyword dict may be the
// caller's own (a C caller's PyObject_Call), which host code run during the call could empty.
template <std::size_t N>
using KeptValues = std::array<Ref, N>;

// Binds a call's positional tuple `args` and keyword dict `kwargs` (null or a dict) to the N
// parameters; every value bound by keyword is also kept in `kept`.
template <class T, std::size_t N>
T parse_args(const Signature<T, N>& sig, PyObject* args, PyObject* kwargs, KeptValues<N>& kept) {
  const Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(N)) detail::raise_count(sig.name, N, nargs);
  std::array<PyObject*, N> bound{};
  for (Py_ssize_t i = 0; i < nargs; ++i) {
    bound[static_cast<std::size_t>(i)] = PyTuple_GET_ITEM(args, i);
  }

  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (kwargs && PyDict_Next(kwargs, &pos, &key, &value)) {
    if (!PyUnicode_Check(key)) {
      raise_format(PyExc_TypeError, "%.200s() keywords must be strings", sig.name);
    }
    const std::size_t i = detail::find_param(sig, key);
    if (i == N) {
      raise_format(PyExc_TypeError, "%s() got an unexpected keyword argument '%U'", sig.name, key);
    }
    if (bound[i]) {
      raise_format(PyExc_TypeError, "%s() got multiple values for keyword argument '%U'", sig.name,
                   key);
    }
    bound[i] = value;
    kept[i] = Ref::borrow(value);
  }

  T out{};
  for (std::size_t i = 0; i < N; ++i) {
    if (!bound[i]) detail::raise_count(sig.name, N, static_cast<Py_ssize_t>(i));
    out.*(sig.params[i].field) = bound[i];
  }
  return out;
}

}  // namespace capi
