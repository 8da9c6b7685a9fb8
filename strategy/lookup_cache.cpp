// strategy/lookup_cache.cpp: the records of the last plain lookups and the dict watcher that clears
// them. A lookup is plain, and its result may stand in for the next ones, when redoing it can only
// give the same objects and run no Python code for as long as the dicts it read do not change:
//   - the name is a key of the module's globals (not a built-in);
//   - for `round`, the name is no key of the module's globals, and the module's built-ins hold the
//     interpreter's own round under it;
//   - for the wheel, `Percentages` names an exact module, whose attribute lookup finds `spin_wheel`
//     in the module's __dict__ (the module type is immutable and has no such attribute; a subclass,
//     or a swapped __class__, may add a descriptor or __getattr__, so the type is tested at every
//     spin);
//   - every key of the dicts read is an exact str, so looking a str up compares strs only (a key of
//     another type could run its own __eq__ during the lookup);
//   - a dict watcher is free.
// Whatever a record borrows is read only while it is valid, and a watched dict that is deallocated
// is forgotten before its memory can be reused. The strategy module's namespace, once watched,
// stays watched (the module lives as long as the process), and so do its built-ins once `round`
// was recorded; a wheel module's dict is watched only while the wheel record holds it, unless it
// is one of those two.
#include "strategy/lookup_cache.hpp"

#include "capi/lookup.hpp"
#include "strategy/state.hpp"

namespace strategy::cache {

FoundWheel g_wheel;
FoundGlobal g_simulator;
RoundRecord g_round;

namespace {

constexpr int kUntried = -2;
constexpr int kNoneFree = -1;
int g_watcher = kUntried;
PyObject* g_watched_globals = nullptr;   // the namespace we watch, borrowed; forgotten when freed
PyObject* g_watched_builtins = nullptr;  // the built-ins we watch, likewise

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

void forget_if(PyObject*& watched, PyObject* dict) noexcept {
  if (watched == dict) watched = nullptr;
}

// Called before the dict changes, from inside its mutation. It only reads and clears our records:
// no Python code, no allocation, no exception (an error here could not be reported to anyone).
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) noexcept {
  FoundWheel& w = g_wheel;
  FoundGlobal& s = g_simulator;
  RoundRecord& r = g_round;
  if (dict == w.globals && may_change(event, key, state().Percentages)) w.valid = false;
  if (dict == w.module_dict && may_change(event, key, state().spin_wheel)) w.valid = false;
  if (dict == s.globals && may_change(event, key, state().Tall_Heron_Simulator)) s.valid = false;
  if ((dict == r.globals || dict == r.builtins) && may_change(event, key, state().round)) {
    r.valid = false;
  }
  if (event == PyDict_EVENT_DEALLOCATED) {
    forget_if(w.globals, dict);
    forget_if(w.module_dict, dict);
    forget_if(s.globals, dict);
    forget_if(r.globals, dict);
    forget_if(r.builtins, dict);
    forget_if(g_watched_globals, dict);
    forget_if(g_watched_builtins, dict);
  }
  return 0;
}

// Our watcher's id, registered at the first lookup of the process. When none is free the process
// keeps the fresh lookups.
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

// Watches `dict` for good, remembered in `watched` (g_watched_globals or g_watched_builtins).
bool watch(int id, PyObject*& watched, PyObject* dict) noexcept {
  if (watched == dict) return true;
  if (PyDict_Watch(id, dict) < 0) {
    PyErr_Clear();
    return false;
  }
  watched = dict;
  return true;
}

// Empties the wheel record, and stops watching its module's dict unless that is the namespace or
// the built-ins (`Percentages` bound to the builtins module), which stay watched for good.
void forget_wheel() noexcept {
  FoundWheel& w = g_wheel;
  if (w.module_dict && w.module_dict != g_watched_globals && w.module_dict != g_watched_builtins &&
      g_watcher >= 0 && PyDict_Unwatch(g_watcher, w.module_dict) < 0) {
    PyErr_Clear();
  }
  w = FoundWheel{};
}

// The record* functions run no Python code, so nothing can change between their tests and the
// watching. Each is called with no exception set and leaves none.

// After a fresh lookup that found `module` and on it `fn`: records them when the lookup is plain.
void record_wheel(PyObject* m, PyObject* module, PyObject* fn) noexcept {
  forget_wheel();
  // The cheap tests first: this runs at every spin while the lookup is not plain.
  const int id = watcher();
  if (id < 0 || !Py_IS_TYPE(module, &PyModule_Type)) return;
  PyObject* globals = PyModule_GetDict(m);
  PyObject* module_dict = PyModule_GetDict(module);
  if (!globals || !module_dict || !str_keys_only(globals) || !str_keys_only(module_dict)) return;
  if (item(globals, state().Percentages) != module) return;
  if (item(module_dict, state().spin_wheel) != fn) return;
  if (!watch(id, g_watched_globals, globals)) return;
  if (module_dict != globals && PyDict_Watch(id, module_dict) < 0) {
    PyErr_Clear();
    return;
  }
  g_wheel = FoundWheel{globals, module, module_dict, fn, true};
}

// After a fresh lookup of Tall_Heron_Simulator that found `fn`: records it if the lookup is plain.
void record_simulator(PyObject* m, PyObject* fn) noexcept {
  g_simulator = FoundGlobal{};
  const int id = watcher();
  if (id < 0) return;
  PyObject* globals = PyModule_GetDict(m);
  if (!globals || !str_keys_only(globals)) return;
  if (item(globals, state().Tall_Heron_Simulator) != fn) return;
  if (!watch(id, g_watched_globals, globals)) return;
  g_simulator = FoundGlobal{globals, fn, true};
}

// After a fresh lookup of round that found the interpreter's own: records it if the lookup is
// plain. The str-keys tests come first: looking a name up in a dict with other keys may run code.
void record_round(PyObject* m) noexcept {
  RoundRecord& r = g_round;
  r.globals = r.builtins = nullptr;
  r.valid = false;
  const int id = watcher();
  if (id < 0) return;
  PyObject* globals = PyModule_GetDict(m);
  PyObject* builtins = capi::module_builtins();
  if (!globals || !builtins || !str_keys_only(globals) || !str_keys_only(builtins)) return;
  if (item(globals, state().round)) return;
  PyObject* fn = item(builtins, state().round);
  if (!fn || !is_builtin_round(fn)) return;
  if (!watch(id, g_watched_globals, globals) || !watch(id, g_watched_builtins, builtins)) return;
  r.globals = globals;
  r.builtins = builtins;
  r.valid = true;
}

// module.spin_wheel. On an exact module that is the entry of the module's __dict__ when it has one:
// the module type and object are immutable and have no attribute of that name, so the generic
// lookup would find no descriptor before the dict, and the dict entry is what it returns. Anything
// else takes the generic lookup.
capi::Ref spin_wheel_of(PyObject* host_module, PyObject* name) {
  if (Py_IS_TYPE(host_module, &PyModule_Type)) {
    PyObject* module_dict = PyModule_GetDict(host_module);  // borrowed; never null for a module
    if (PyObject* fn = capi::find_in(module_dict, name)) return capi::Ref::borrow(fn);
  }
  return capi::attr(host_module, name);
}

}  // namespace

capi::Ref spin_afresh(const Site& site) {
  capi::Ref host_module = capi::global(site.module(), site.names().Percentages);
  capi::Ref fn = spin_wheel_of(host_module.get(), site.names().spin_wheel);
  if (g_watcher != kNoneFree) record_wheel(site.module(), host_module.get(), fn.get());
  capi::Ref result = capi::call(fn.get());
  fn.reset();  // dropped here rather than by the destructors: see Ref::reset
  host_module.reset();
  return result;
}

capi::Ref simulator_afresh(const Site& site) {
  capi::Ref fn = capi::global(site.module(), site.names().Tall_Heron_Simulator);
  if (g_watcher != kNoneFree) record_simulator(site.module(), fn.get());
  return fn;
}

bool is_builtin_round(PyObject* fn) noexcept {
  RoundRecord& r = g_round;
  if (fn == r.builtin) return true;
  if (!capi::is_builtin_round(fn)) return false;
  Py_XSETREF(r.builtin, Py_NewRef(fn));  // a C function: its release runs no code
  return true;
}

bool round_afresh(const Site& site, capi::Round& found) {
  // capi::global, with borrowed pointers until the caller needs a reference: a session without a
  // free watcher makes this lookup after every win.
  PyObject* fn = capi::find_in(site.globals(), state().round);
  if (!fn) {
    fn = capi::find_in(capi::module_builtins(), state().round);
    if (!fn) capi::raise_name_error(state().round);
  }
  if (!is_builtin_round(fn)) {
    found = capi::Round(capi::Ref::borrow(fn), false);
    return false;
  }
  if (g_watcher != kNoneFree) record_round(site.module());
  return true;
}

}  // namespace strategy::cache
