// capi/module.hpp: what every module of ours repeats, written once: the entries of its functions
// (a boundary that names the function in the traceback, around the argument parser), the interning
// of its names, and its definition (the create and exec slots, the slot table, the PyModuleDef).
#pragma once

#include <tuple>
#include <type_traits>
#include <utility>

#include "capi/args.hpp"
#include "capi/boundary.hpp"
#include "capi/guard.hpp"

namespace capi {

// The entry of a function with the signature Sig: the call's arguments bound to its argument
// struct, then Body(module, args); every failure, the argument errors included, leaves with Sig's
// entry.
template <auto& Sig,
          Ref (*Body)(PyObject*, const typename std::remove_cvref_t<decltype(Sig)>::Args&)>
PyObject* keywords_entry(PyObject* module, PyObject* args,
                         PyObject* kwargs) noexcept(kNoForcedUnwind) {
  return boundary(Sig.where, [&] {
    KeptValues<std::tuple_size_v<decltype(Sig.params)>> kept;
    const auto bound = parse_args(Sig, args, kwargs, kept);
    return Body(module, bound);
  });
}

// The method-table row of such a function; `doc` may carry a text signature.
template <auto& Sig,
          Ref (*Body)(PyObject*, const typename std::remove_cvref_t<decltype(Sig)>::Args&)>
constexpr PyMethodDef keywords_method(const char* doc = nullptr) {
  return {Sig.name,
          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&keywords_entry<Sig, Body>)),
          METH_VARARGS | METH_KEYWORDS, doc};
}

// A module's interned names: a field of State per text.
template <class State>
using NameRow = std::pair<PyObject * State::*, const char*>;

// Interns every name into `state`; throws PythonError on failure. A retried import keeps what it
// already has. Interned strings are immortal: the pointers stay valid and are never released.
template <class State, std::size_t N>
void intern_names(State& state, const NameRow<State> (&rows)[N]) {
  for (const auto& [field, text] : rows) {
    if (state.*field) continue;
    state.*field = PyUnicode_InternFromString(text);
    if (!(state.*field)) throw PythonError{};
  }
}

// What defines a module: its name, its load-time entry and its load-time sequence.
struct ModuleDescription {
  const char* name;
  EntryName init;  // "init <name>"
  void (*load)(PyObject* module);
};

// The definition of the module described by Module, with the one-per-process guard (guard.hpp) in
// its create and exec slots. PyInit_<name> returns Definition<Module>::init().
template <const ModuleDescription& Module>
class Definition {
 public:
  static PyObject* init() noexcept(kNoForcedUnwind) { return PyModuleDef_Init(&def_); }

 private:
  static PyObject* create(PyObject* spec, PyModuleDef*) noexcept(kNoForcedUnwind) {
    return guard_.create(spec);
  }
  static int exec(PyObject* module) noexcept(kNoForcedUnwind) {
    return guard_.exec(module, Module.init, Module.load);
  }

  static inline constinit ModuleGuard guard_{Module.name};
  static inline PyModuleDef_Slot slots_[] = {
      {Py_mod_create, reinterpret_cast<void*>(&create)},
      {Py_mod_exec, reinterpret_cast<void*>(&exec)},
      // The guard admits a single interpreter, so that one may have its own GIL.
      {Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED},
      {0, nullptr},
  };
  static inline PyModuleDef def_ = {
      PyModuleDef_HEAD_INIT, Module.name, nullptr, 0, nullptr, slots_, nullptr, nullptr, nullptr,
  };
};

}  // namespace capi
