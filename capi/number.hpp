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

// Cannot run Python code. The small int V as a borrowed pointer: the interpreter keeps -5 to 256
// as immortal objects, so no reference needs taking or dropping; any other int would be a new one.
template <long V>
PyObject* small_int() noexcept {
  static_assert(V >= -5 && V <= 256, "only the interpreter's small ints are immortal");
  return PyLong_FromLong(V);
}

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

// Runs no Python code. Whether `fn` is the interpreter's own round: a C function of that name bound
// to the builtins module whose namespace is the module's built-ins. Remembers nothing: the
// simulator's record of round (strategy/lookup_cache.hpp) is the one that does.
inline bool is_builtin_round(PyObject* fn) noexcept {
  if (!PyCFunction_CheckExact(fn)) return false;
  PyObject* self = PyCFunction_GET_SELF(fn);
  const PyMethodDef* def = reinterpret_cast<PyCFunctionObject*>(fn)->m_ml;
  return self && PyModule_CheckExact(self) && PyModule_GetDict(self) == module_builtins() &&
         std::strcmp(def->ml_name, "round") == 0;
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
// int.__round__ with a non-negative ndigits returns the very int. A default-made Round is empty
// (none found yet): it is kept out of std::optional, as everything that holds a reference is
// (unwind.hpp).
class Round {
 public:
  Round() noexcept = default;
  // Runs no Python code beyond dict lookups with a str key (NameError when round is nowhere).
  explicit Round(PyObject* module) : Round(global(module, round_name())) {}
  // The round already found, and whether it is the interpreter's own.
  Round(Ref fn, bool builtin) noexcept : fn_(std::move(fn)), builtin_(builtin) {}
  explicit Round(Ref fn) noexcept : fn_(std::move(fn)), builtin_(is_builtin_round(fn_.get())) {}

  explicit operator bool() const noexcept { return static_cast<bool>(fn_); }

  // Runs Python code: round(x, 2).
  Ref operator()(PyObject* x) const {
    if (builtin_ && PyLong_CheckExact(x)) return Ref::borrow(x);
    PyObject* args[] = {x, small_int<2>()};
    return own_new(PyObject_Vectorcall(fn_.get(), args, 2, nullptr));
  }

 private:
  Ref fn_;
  bool builtin_ = false;
};

// round(x, 2) for an x already computed (a name, or the value of an earlier statement).
inline Ref round2(PyObject* module, PyObject* x) { return Round(module)(x); }

}  // namespace capi
