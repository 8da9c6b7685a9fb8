// capi/guard.hpp: one module object per process, in one interpreter only. The module is made by its
// first successful execution and then returned by every later import, which runs nothing again; a
// failed execution drops it, so the next import starts afresh. The first interpreter that creates
// the module stays the only one allowed, also after a failed import.
#pragma once

#include <atomic>
#include <cstdint>

#include "capi/boundary.hpp"

namespace capi {

class ModuleGuard {
 public:
  explicit constexpr ModuleGuard(const char* name) noexcept : name_(name) {}
  // At the process's end the interpreter may be gone, or its lock not held: the module is let go
  // without a decref.
  ~ModuleGuard() { (void)module_.release(); }
  ModuleGuard(const ModuleGuard&) = delete;
  ModuleGuard& operator=(const ModuleGuard&) = delete;

  // Py_mod_create: the module already made, or a new one under the name being imported. Null with
  // an error set.
  PyObject* create(PyObject* spec) noexcept(kNoForcedUnwind) {
    const std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    std::int64_t expected = -1;
    if (!interpreter_.compare_exchange_strong(expected, id) && expected != id) {
      PyErr_SetString(PyExc_ImportError,
                      "Interpreter change detected - this module can only be loaded into one "
                      "interpreter per process.");
      return nullptr;
    }
    if (module_) return Py_NewRef(module_.get());
    Ref name = Ref::steal(PyObject_GetAttrString(spec, "name"));
    if (!name) return nullptr;
    return PyModule_NewObject(name.get());
  }

  // First step of the exec slot. True when the load-time sequence must run on `module`; false when
  // this very module was already made. Another module object of this name raises RuntimeError.
  bool begin(PyObject* module) {
    if (module_.get() == module) return false;
    if (module_) {
      raise_format(PyExc_RuntimeError,
                   "Module '%s' has already been imported. Re-initialisation is not supported.",
                   name_);
    }
    module_ = Ref::borrow(module);
    return true;
  }

  // After a failed load-time sequence on `module`, with the exception set: forget the half-built
  // module and take it out of sys.modules if it is still entered there, so nothing is left behind.
  void failed(PyObject* module) noexcept(kNoForcedUnwind) {
    if (!module_ || module_.get() != module) return;
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* modules = PyImport_GetModuleDict();              // borrowed
    PyObject* entered = PyDict_GetItemString(modules, name_);  // borrowed; errors swallowed
    if (entered == module_.get()) PyDict_DelItemString(modules, name_);
    PyErr_Clear();
    module_ = Ref();
    PyErr_SetRaisedException(exc);
  }

  // The exec slot: the load-time sequence `load` runs on the first module only, and a failure in it
  // leaves nothing behind and carries the traceback entry `init`.
  int exec(PyObject* module, const EntryName& init,
           void (*load)(PyObject*)) noexcept(kNoForcedUnwind) {
    bool owner = false;
    const int rc = exec_boundary(init, [&] {
      owner = begin(module);
      if (!owner) return;
      load(module);
    });
    if (rc < 0 && owner) failed(module);
    return rc;
  }

  const char* name() const noexcept { return name_; }

 private:
  const char* name_;
  Ref module_;  // from the first execution on
  std::atomic<std::int64_t> interpreter_{-1};
};

}  // namespace capi
