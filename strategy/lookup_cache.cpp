// strategy/wheel_lookup.cpp: the record of the wheel's last plain lookup and the dict watcher that
// clears it. A lookup is plain, and its result may stand in for the next ones, when redoing it can
// only give the same objects and run no Python code for as long as neither dict changes:
//   - `Percentages` is a key of the module's globals (not a built-in);
//   - it names an exact module, whose attribute lookup finds `spin_wheel` in the module's __dict__
//     (the module type is immutable and has no such attribute; a subclass, or a swapped __class__,
//     may add a descriptor or __getattr__, so the type is tested at every spin);
//   - every key of both dicts is an exact str, so looking a str up compares strs only (a key of
//     another type could run its own __eq__ during the lookup);
//   - a dict watcher is free.
// Only the two recorded dicts are watched. Whatever the record borrows is read only while it is
// valid, and a recorded dict that is deallocated is forgotten before its memory is reused.
#include "capi/lookup.hpp"

#include "strategy/state.hpp"
#include "strategy/wheel_lookup.hpp"

namespace strategy::wheel {

Found g_found;

namespace {

constexpr int kUntried = -2;
constexpr int kNoneFree = -1;
int g_watcher = kUntried;

// Whether an event in a watched dict may change what looking up `name` in it finds, or may add a
// key that is not an exact str. `name` is interned.
bool may_change(PyDict_WatchEvent event, PyObject* key, PyObject* name) noexcept {
  switch (event) {
    case PyDict_EVENT_ADDED:
    case PyDict_EVENT_MODIFIED:
    case PyDict_EVENT_DELETED:
      if (key == name || !PyUnicode_CheckExact(key)) return true;
      // Interned strs are unique by content: another interned str is another key.
      if (PyUnicode_CHECK_INTERNED(key)) return false;
      return PyUnicode_Compare(key, name) == 0;  // two exact strs: cannot fail
    default:  // cloned into, cleared, deallocated, or an event this build does not know
      return true;
  }
}

// Called before the dict changes, from inside its mutation. It only reads and clears our record:
// no Python code, no allocation, no exception (an error here could not be reported to anyone).
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
  Found& f = g_found;
  if (dict == f.globals && may_change(event, key, state().Percentages)) f.valid = false;
  if (dict == f.module_dict && may_change(event, key, state().spin_wheel)) f.valid = false;
  if (event == PyDict_EVENT_DEALLOCATED) {
    if (dict == f.globals) f.globals = nullptr;
    if (dict == f.module_dict) f.module_dict = nullptr;
  }
  return 0;
}

// Our watcher's id, registered at the first plain lookup of the process. When none is free the
// process keeps the fresh lookups.
int watcher() noexcept {
  if (g_watcher == kUntried) {
    g_watcher = PyDict_AddWatcher(on_dict_event);
    if (g_watcher < 0) {
      PyErr_Clear();
      g_watcher = kNoneFree;
    }
  }
  return g_watcher;
}

bool str_keys_only(PyObject* dict) noexcept {
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    if (!PyUnicode_CheckExact(key)) return false;
  }
  return true;
}

// dict[name], borrowed, or null, in a dict of str keys only: runs no Python code.
PyObject* item(PyObject* dict, PyObject* name) noexcept {
  PyObject* found = PyDict_GetItemWithError(dict, name);
  if (!found) PyErr_Clear();
  return found;
}

// Stops watching the recorded dicts and empties the record. Runs no Python code.
void forget() noexcept {
  Found& f = g_found;
  if (g_watcher >= 0) {
    if (f.module_dict && f.module_dict != f.globals && PyDict_Unwatch(g_watcher, f.module_dict) < 0)
      PyErr_Clear();
    if (f.globals && PyDict_Unwatch(g_watcher, f.globals) < 0) PyErr_Clear();
  }
  f = Found{};
}

// After a fresh lookup that found `module` and on it `fn`: records them when the lookup is plain.
// Runs no Python code, so nothing can change between the checks and the watching. Called with no
// exception set; leaves none.
void record(PyObject* m, PyObject* module, PyObject* fn) noexcept {
  forget();
  PyObject* globals = PyModule_GetDict(m);
  if (!globals || !Py_IS_TYPE(module, &PyModule_Type)) return;
  PyObject* module_dict = PyModule_GetDict(module);
  if (!module_dict || !str_keys_only(globals) || !str_keys_only(module_dict)) return;
  if (item(globals, state().Percentages) != module) return;
  if (item(module_dict, state().spin_wheel) != fn) return;
  const int id = watcher();
  if (id < 0) return;
  if (PyDict_Watch(id, globals) < 0) {
    PyErr_Clear();
    return;
  }
  if (PyDict_Watch(id, module_dict) < 0) {
    PyErr_Clear();
    if (module_dict != globals && PyDict_Unwatch(id, globals) < 0) PyErr_Clear();
    return;
  }
  g_found = Found{globals, module, module_dict, fn, true};
}

}  // namespace

capi::Ref spin_afresh(PyObject* m) {
  capi::Ref host_module = capi::global(m, state().Percentages);
  capi::Ref fn = capi::attr(host_module.get(), state().spin_wheel);
  record(m, host_module.get(), fn.get());
  return capi::call(fn.get());
}

}  // namespace strategy::wheel
