// capi/number.hpp: Python's arithmetic on amounts, one function per operation, operands in the
// order given. Every function may run Python code (the operands' own methods) unless it says not.
// Native paths take exact floats only, where C's IEEE double operation is the very operation that
// Python's float type performs; everything else goes to the interpreter.
#pragma once

#include "capi/error.hpp"

#include <cstring>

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

// a += b, rebinding a: Python's in-place add (the same as a + b for numbers, but a type may differ).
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

// The built-in of that name (NameError as the interpreter words it when it is missing).
// Runs no Python code beyond a dict lookup with a str key.
inline Ref builtin(PyObject* name) {
  PyObject* builtins = PyEval_GetBuiltins();  // borrowed, the caller's built-ins
  PyObject* found = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;  // borrowed
  if (!found) {
    if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw PythonError{};
  }
  return Ref::borrow(found);
}

// Runs no Python code. Whether `fn` is the interpreter's own round: a C function of that name bound
// to the builtins module whose namespace is the caller's built-ins.
inline bool is_builtin_round(PyObject* fn) noexcept {
  if (!PyCFunction_CheckExact(fn)) return false;
  PyObject* self = PyCFunction_GET_SELF(fn);
  const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  return self && PyModule_CheckExact(self) && PyModule_GetDict(self) == PyEval_GetBuiltins() &&
         std::strcmp(def->ml_name, "round") == 0;
}

// Runs no Python code beyond a dict lookup with a str key. The name round as the built-ins have it.
inline Ref builtin_round() {
  static PyObject* const name = PyUnicode_InternFromString("round");  // immortal once interned
  if (!name) throw PythonError{};
  return builtin(name);
}

// Python's round(x, 2), through the round of the built-ins. An exact int comes back as itself
// without the call when that round is the interpreter's own: int.__round__ with a non-negative
// ndigits returns the very int.
inline Ref round2(PyObject* x) {
  Ref fn = builtin_round();
  if (PyLong_CheckExact(x) && is_builtin_round(fn.get())) return Ref::borrow(x);
  PyObject* args[] = {x, small_int(2)};
  return own_new(PyObject_Vectorcall(fn.get(), args, 2, nullptr));
}

}  // namespace capi
