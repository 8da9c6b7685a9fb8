// strategy/module.cpp: the module as the host sees it. Load time imports the host's modules and
// publishes the five callables, once per process; every callable enters through one boundary that
// names it in the traceback.
#include "capi/module.hpp"

#include <array>
#include <cstring>

#include "capi/load.hpp"
#include "capi/lookup.hpp"
#include "capi/recursion.hpp"
#include "strategy/callables.hpp"
#include "strategy/names.hpp"
#include "strategy/state.hpp"

namespace strategy {
namespace {

PyObject* patterns_entry(PyObject* module, PyObject* pattern) noexcept(capi::kNoForcedUnwind) {
  return capi::boundary(kPatterns, [&] { return run_patterns(module, pattern); });
}

// No docstrings and no text signatures: the functions carry no signature metadata.
PyMethodDef g_methods[] = {
    {kPatternsName, patterns_entry, METH_O, nullptr},
    capi::keywords_method<kStrategy, run_strategy>(),
    capi::keywords_method<kSimulator, run_simulator>(),
    capi::keywords_method<kPercentage, run_percentage>(),
    capi::keywords_method<kOptimalBaseUnit, run_optimal_base_unit>(),
};

// The row of a function in the table, found by its name; null when the table has none.
const PyMethodDef* method_named(const char* name) noexcept {
  for (const PyMethodDef& def : g_methods) {
    if (std::strcmp(def.ml_name, name) == 0) return &def;
  }
  return nullptr;
}

// The row whose function objects a percentage may enter directly (call_simulator).
const PyMethodDef* const g_simulator_method = method_named(kSimulator.name);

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
      capi::raise_format(PyExc_ImportError, "cannot import name %S", name);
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

constexpr capi::ModuleDescription kModule{kModuleName, kInit, load};

}  // namespace

capi::Ref call_simulator(PyObject* module, PyObject* simulator, const SimulatorArgs& args,
                         capi::Turns& turns) {
  const bool own = PyCFunction_CheckExact(simulator) &&
                   reinterpret_cast<PyCFunctionObject*>(simulator)->m_ml == g_simulator_method &&
                   PyCFunction_GET_SELF(simulator) == module;
  if (!own) {
    return capi::call(simulator, args.base_unit, args.initial_balance, args.goal, args.max_loss);
  }
  // What the interpreter's call of a C function does around its body: one level.
  const capi::RecursionGuard<1> level;
  return capi::own_new(
      capi::boundary(kSimulator.where, [&] { return simulate(module, args, turns); }));
}

}  // namespace strategy

PyMODINIT_FUNC PyInit_Tall_Heron(void) { return capi::Definition<strategy::kModule>::init(); }
