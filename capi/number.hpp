// capi/number.hpp: Python's arithmetic on amounts, one function per operation, operands in the
// order given. Every function may run Python code (the operands' own methods) unless it says not.
// Native paths take exact floats only, where C's IEEE double operation is the very operation that
// Python's float type performs; everything else goes to the interpreter.
#pragma once

#include <cstring>
#include <utility>

#include "capi/error.hpp"
#include "capi/lookup.hpp"

namespace capi {

inline bool both_exact_floats(PyObject* a, PyObject* b) noexcept {
  return PyFloat_CheckExact(a) && PyFloat_CheckExact(b);
}

// Cannot run Python code. A small int (-5 to 256) as a borrowed pointer: these are immortal, so no
// reference needs taking or dropping.
inline PyObject* small_int(long v) noexcept { return PyLong_FromLong(v); }

inline Ref make_float(double d) { return own_new(PyFloat_FromDouble(d)); }
inline Ref make_int(long long v) { return own_new(PyLong_FromLongLong(v)); }

// a + b
inline Ref add(PyObject* a, PyObject* b) {
  if (both_exact_floats(a, b)) return make_float(PyFloat_AS_DOUBLE(a) + PyFloat_AS_DOUBLE(b));
  return own_new(PyNumber_Add(a, b));
}

// a - b
inline Ref subtract(PyObject* a, PyObject* b) {
  if (both_exact_floats(a, b)) return make_float(PyFloat_AS_DOUBLE(a) - PyFloat_AS_DOUBLE(b));
  return own_new(PyNumber_Subtract(a, b));
}

// a * b
inline Ref multiply(PyObject* a, PyObject* b) {
  if (both_exact_floats(a, b)) return make_float(PyFloat_AS_DOUBLE(a) * PyFloat_AS_DOUBLE(b));
  return own_new(PyNumber_Multiply(a, b));
}

// a / b (true division; a float divisor of zero raises ZeroDivisionError in Python, so it defers)
inline Ref true_divide(PyObject* a, PyObject* b) {
  if (both_exact_floats(a, b) && PyFloat_AS_DOUBLE(b) != 0.0)
    return make_float(PyFloat_AS_DOUBLE(a) / PyFloat_AS_DOUBLE(b));
  return own_new(PyNumber_TrueDivide(a, b));
}

// a % b
inline Ref remainder(PyObject* a, PyObject* b) { return own_new(PyNumber_Remainder(a, b)); }

// a += b, rebinding a: Python's in-place add (the same as a + b for numbers, but a type may
// differ).
inline void add_in_place(Ref& a, PyObject* b) {
  if (both_exact_floats(a.get(), b)) {
    a = make_float(PyFloat_AS_DOUBLE(a.get()) + PyFloat_AS_DOUBLE(b));
    return;
  }
  a = own_new(PyNumber_InPlaceAdd(a.get(), b));
}

// a -= b, rebinding a.
inline void subtract_in_place(Ref& a, PyObject* b) {
  if (both_exact_floats(a.get(), b)) {
    a = make_float(PyFloat_AS_DOUBLE(a.get()) - PyFloat_AS_DOUBLE(b));
    return;
  }
  a = own_new(PyNumber_InPlaceSubtract(a.get(), b));
}

namespace detail {
// The last object found to be the interpreter's own round, kept (a strong reference, for the life
// of the process) so that the next test of the same object is a pointer comparison.
inline PyObject* g_known_round = nullptr;
}  // namespace detail

// Runs no Python code. Whether `fn` is the interpreter's own round: a C function of that name bound
// to the builtins module whose namespace is the module's built-ins.
inline bool is_builtin_round(PyObject* fn) noexcept {
  if (fn == detail::g_known_round) return true;
  if (!PyCFunction_CheckExact(fn)) return false;
  PyObject* self = PyCFunction_GET_SELF(fn);
  const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  if (!self || !PyModule_CheckExact(self) || PyModule_GetDict(self) != module_builtins() ||
      std::strcmp(def->ml_name, "round") != 0) {
    return false;
  }
  Py_XSETREF(detail::g_known_round, Py_NewRef(fn));  // a C function: its release runs no code
  return true;
}

// The interned name "round". Cannot run Python code beyond its first use, which interns it.
inline PyObject* round_name() {
  static PyObject* const name = PyUnicode_InternFromString("round");  // immortal once interned
  if (!name) throw PythonError{};
  return name;
}

// `round(x, 2)` as the module's code evaluates it: the name `round` is found first (the module's
// namespace, then its built-ins), then the caller computes the argument, then the call is made. An
// exact int comes back as itself without the call when the round found is the interpreter's own:
// int.__round__ with a non-negative ndigits returns the very int.
class Round {
 public:
  // Runs no Python code beyond dict lookups with a str key (NameError when round is nowhere).
  explicit Round(PyObject* module) : Round(global(module, round_name())) {}
  // The round already found.
  explicit Round(Ref fn) noexcept : fn_(std::move(fn)), builtin_(is_builtin_round(fn_.get())) {}

  // Runs Python code: round(x, 2).
  Ref operator()(PyObject* x) const {
    if (builtin_ && PyLong_CheckExact(x)) return Ref::borrow(x);
    PyObject* args[] = {x, small_int(2)};
    return own_new(PyObject_Vectorcall(fn_.get(), args, 2, nullptr));
  }

 private:
  Ref fn_;
  bool builtin_;
};

// round(x, 2) for an x already computed (a name, or the value of an earlier statement).
inline Ref round2(PyObject* module, PyObject* x) { return Round(module)(x); }

}  // namespace capi
