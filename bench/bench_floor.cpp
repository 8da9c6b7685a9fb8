// bench/bench_floor.cpp: _bench_floor, the benchmark's own C loops, built only for the benchmark
// and never shipped. The naive floor does per spin exactly what every spin must do without a
// cache: the globals lookup of `Percentages` (the namespace, then the built-ins), the attribute
// lookup of `spin_wheel` and the call. The bare call is the call alone. The driver calls a session
// function a number of times, so that every implementation is driven by the same loop.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

// naive_floor(globals, name, attribute, n): n times globals[name].attribute(), each name looked up
// afresh and owned across the call, as a fresh lookup in the strategy module does.
PyObject* naive_floor(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 4 || !PyDict_Check(args[0])) {
    PyErr_SetString(PyExc_TypeError, "naive_floor(globals: dict, name, attribute, n)");
    return nullptr;
  }
  PyObject* globals = args[0];
  PyObject* name = args[1];
  PyObject* attribute = args[2];
  const Py_ssize_t n = PyLong_AsSsize_t(args[3]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* module = PyDict_GetItemWithError(globals, name);  // borrowed
    if (!module) {
      if (PyErr_Occurred()) return nullptr;
      PyObject* builtins = PyEval_GetBuiltins();
      module = builtins ? PyDict_GetItemWithError(builtins, name) : nullptr;
      if (!module) {
        if (!PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
        return nullptr;
      }
    }
    Py_INCREF(module);
    PyObject* fn = PyObject_GetAttr(module, attribute);
    if (!fn) {
      Py_DECREF(module);
      return nullptr;
    }
    PyObject* result = PyObject_Vectorcall(fn, nullptr, 0, nullptr);
    Py_DECREF(fn);
    Py_DECREF(module);
    if (!result) return nullptr;
    Py_DECREF(result);
  }
  Py_RETURN_NONE;
}

// bare_call(fn, n): n times fn().
PyObject* bare_call(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) {
    PyErr_SetString(PyExc_TypeError, "bare_call(fn, n)");
    return nullptr;
  }
  const Py_ssize_t n = PyLong_AsSsize_t(args[1]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* result = PyObject_Vectorcall(args[0], nullptr, 0, nullptr);
    if (!result) return nullptr;
    Py_DECREF(result);
  }
  Py_RETURN_NONE;
}

// drive(fn, args, n): calls fn(*args) n times and returns how many answers equal "yes".
PyObject* drive(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3 || !PyTuple_Check(args[1])) {
    PyErr_SetString(PyExc_TypeError, "drive(fn, args: tuple, n)");
    return nullptr;
  }
  PyObject* fn = args[0];
  PyObject* const* call_args = &PyTuple_GET_ITEM(args[1], 0);
  const Py_ssize_t call_nargs = PyTuple_GET_SIZE(args[1]);
  const Py_ssize_t n = PyLong_AsSsize_t(args[2]);
  if (n == -1 && PyErr_Occurred()) return nullptr;
  PyObject* yes = PyUnicode_InternFromString("yes");
  if (!yes) return nullptr;
  Py_ssize_t yes_count = 0;
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* answer = PyObject_Vectorcall(fn, call_args, static_cast<size_t>(call_nargs), nullptr);
    if (!answer) {
      Py_DECREF(yes);
      return nullptr;
    }
    const int equal = PyObject_RichCompareBool(answer, yes, Py_EQ);
    Py_DECREF(answer);
    if (equal < 0) {
      Py_DECREF(yes);
      return nullptr;
    }
    yes_count += equal;
  }
  Py_DECREF(yes);
  return PyLong_FromSsize_t(yes_count);
}

int ignore_event(PyDict_WatchEvent, PyObject*, PyObject*, PyObject*) { return 0; }

// take_all_dict_watchers(): registers do-nothing dict watchers until none is free; the count.
PyObject* take_all_dict_watchers(PyObject*, PyObject*) {
  Py_ssize_t taken = 0;
  while (PyDict_AddWatcher(ignore_event) >= 0) ++taken;
  PyErr_Clear();
  return PyLong_FromSsize_t(taken);
}

PyMethodDef g_methods[] = {
    {"naive_floor", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(naive_floor)),
     METH_FASTCALL, nullptr},
    {"bare_call", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(bare_call)),
     METH_FASTCALL, nullptr},
    {"drive", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(drive)), METH_FASTCALL,
     nullptr},
    {"take_all_dict_watchers", take_all_dict_watchers, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT,
    "_bench_floor",
    nullptr,
    0,
    g_methods,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

PyMODINIT_FUNC PyInit__bench_floor(void) { return PyModuleDef_Init(&g_def); }
