// strategy/module.cpp: the module as the host sees it. Load time imports the host's modules and
// publishes the five callables, once per process; every callable enters through one boundary that
// names it in the traceback.
#include "capi/boundary.hpp"
#include "capi/guard.hpp"
#include "capi/load.hpp"
#include "capi/lookup.hpp"

#include <array>

#include "strategy/callables.hpp"
#include "strategy/names.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

// The one module object of the process (see capi/guard.hpp).
constinit capi::ModuleGuard g_guard{kModuleName};

PyObject* patterns_entry(PyObject* module, PyObject* pattern) noexcept(capi::kNoForcedUnwind) {
  return capi::boundary(kPatterns, [&] { return run_patterns(module, pattern); });
}

template <std::size_t N, capi::Ref (*Body)(PyObject*, const capi::Args<N>&),
          const capi::Signature<N>& Sig>
PyObject* entry(PyObject* module, PyObject* const* args, Py_ssize_t nargs,
                PyObject* kwnames) noexcept(capi::kNoForcedUnwind) {
  return capi::boundary(Sig.where, [&] {
    const auto bound = capi::parse_args(Sig, args, nargs, kwnames);
    return Body(module, bound);
  });
}

constexpr int kFastKeywords = METH_FASTCALL | METH_KEYWORDS;

// No docstrings and no text signatures: the functions carry no signature metadata.
PyMethodDef g_methods[] = {
    {kPatternsName, patterns_entry, METH_O, nullptr},
    {kStrategy.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                         &entry<11, run_strategy, kStrategy>)),
     kFastKeywords, nullptr},
    {kSimulator.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                          &entry<4, run_simulator, kSimulator>)),
     kFastKeywords, nullptr},
    {kPercentage.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                           &entry<6, run_percentage, kPercentage>)),
     kFastKeywords, nullptr},
    {kOptimalBaseUnit.name, reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(
                                &entry<7, run_optimal_base_unit, kOptimalBaseUnit>)),
     kFastKeywords, nullptr},
};

// `from package import names...`, each name bound as soon as it is found.
template <std::size_t N>
void import_from(PyObject* module, const char* package, const std::array<const char*, N>& names) {
  capi::Ref from_list = capi::own_new(PyTuple_New(N));
  for (std::size_t i = 0; i < N; ++i) {
    PyTuple_SET_ITEM(from_list.get(), static_cast<Py_ssize_t>(i),
                     capi::own_new(PyUnicode_FromString(names[i])).release());
  }
  capi::Ref package_name = capi::own_new(PyUnicode_FromString(package));
  capi::Ref imported = capi::own_new(PyImport_ImportModuleLevelObject(
      package_name.get(), PyModule_GetDict(module), nullptr, from_list.get(), 0));
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* name = PyTuple_GET_ITEM(from_list.get(), static_cast<Py_ssize_t>(i));
    capi::Ref value = capi::Ref::steal(PyObject_GetAttr(imported.get(), name));
    if (!value) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PythonError{};
      PyErr_Clear();
      PyErr_Format(PyExc_ImportError, "cannot import name %S", name);
      throw capi::PythonError{};
    }
    capi::check(PyModule_AddObjectRef(module, names[i], value.get()));
  }
}

void load(PyObject* module) {
  init_state();
  const ModuleState& s = state();

  capi::enter_module(module);

  capi::import_module(module, s.Wheel_Pilot);
  capi::import_module(module, s.time);
  import_from<1>(module, "datetime", {"datetime"});
  capi::Ref json = capi::own_new(PyUnicode_FromString("json"));
  capi::import_module(module, json.get());
  capi::import_module(module, s.Percentages);
  capi::import_module(module, s.Live_Graph);
  import_from<2>(module, "PIL", {"Image", "ImageTk"});
  capi::import_module(module, s.pyautogui);

  capi::publish(module, g_methods);
  capi::bind_new_dict(module, "__test__");
}

PyObject* create(PyObject* spec, PyModuleDef*) noexcept(capi::kNoForcedUnwind) {
  return g_guard.create(spec);
}

int exec(PyObject* module) noexcept(capi::kNoForcedUnwind) {
  return g_guard.exec(module, kInit, load);
}

PyModuleDef_Slot g_slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(&create)},
    {Py_mod_exec, reinterpret_cast<void*>(&exec)},
    // The guard admits a single interpreter, so that one may have its own GIL.
    {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
    {0, nullptr},
};

PyModuleDef g_def = {
    PyModuleDef_HEAD_INIT, kModuleName, nullptr, 0, nullptr, g_slots, nullptr, nullptr, nullptr,
};

}  // namespace
}  // namespace strategy

PyMODINIT_FUNC PyInit_Tall_Heron(void) { return PyModuleDef_Init(&strategy::g_def); }
