// strategy/host.cpp: the finding of every callee of the module's code (host.hpp). The host module
// is found in the module's namespace (then the built-ins) and the operation on it at each call, so
// a name the host rebinds is what the next call uses.
#include "strategy/host.hpp"

#include "capi/lookup.hpp"
#include "strategy/state.hpp"

namespace strategy::host {

Callee find(PyObject* module, const Operation& op) {
  Ref host_module = capi::global(module, state().*op.module);
  return Callee(capi::attr(host_module.get(), state().*op.name));
}

Callee find_method(PyObject* obj, Name name) { return Callee(capi::attr(obj, state().*name)); }

Callee find_global(PyObject* module, Name name) {
  return Callee(capi::global(module, state().*name));
}

RangeLoop::RangeLoop(PyObject* module, PyObject* n) {
  Ref range = capi::global(module, state().range_type);
  if (range.get() == reinterpret_cast<PyObject*>(&PyRange_Type) && PyLong_CheckExact(n)) {
    int overflow = 0;
    const long long count = PyLong_AsLongLongAndOverflow(n, &overflow);  // an exact int: no error
    if (overflow == 0) {
      left_ = count;
      return;
    }
  }
  Ref items = capi::call(range.get(), n);
  range.reset();  // as the loop drops the callable once it has answered
  iterator_ = capi::own_new(PyObject_GetIter(items.get()));
}

}  // namespace strategy::host
