// registration/module.cpp: the module as the host sees it. All its work is its load time, once per
// process: it publishes add_code_after_line and calls it on the host's page, so that the strategy's
// option follows the "Silver Lantern" one. A failure that escapes the patcher fails the import.
#include "capi/module.hpp"

#include "capi/load.hpp"
#include "capi/lookup.hpp"
#include "registration/insert.hpp"
#include "registration/names.hpp"

namespace registration {
namespace {

ModuleState g_state;

// A strong reference to os, kept for the life of the process as the module is (one per process).
PyObject* g_os = nullptr;

constexpr capi::NameRow<ModuleState> kNames[] = {
#define ADD_STRATEGY_TALL_HERON_ROW(field, text) {&ModuleState::field, text},
    ADD_STRATEGY_TALL_HERON_NAMES(ADD_STRATEGY_TALL_HERON_ROW)
#undef ADD_STRATEGY_TALL_HERON_ROW
};

// code1: a newline, the 48 spaces that indent the page's option list, our option, a newline.
constexpr char kCode1[] =
    "\n"
    "                                                "
    "<option value=\"Tall Heron\">Tall Heron</option>\n";
static_assert(sizeof kCode1 - 1 == 96);

// The option that ours follows, with the one space that stands after it on the host's page.
constexpr char kTarget[] = "<option value=\"Silver Lantern\">Silver Lantern</option> ";

// The text signature gives inspect.signature the three parameters; with nothing after it, the
// function's __doc__ is None.
PyMethodDef g_methods[] = {
    capi::keywords_method<kAddCodeAfterLine, run_add_code_after_line>(
        "add_code_after_line($module, file_path, code_to_add, target_line)\n--\n\n"),
};

// os.path.<name>, looked up as the expression reads, before its arguments are evaluated.
capi::Ref os_path(PyObject* module, PyObject* name) {
  const ModuleState& s = state();
  capi::Ref os = capi::global(module, s.os);
  capi::Ref path = capi::attr(os.get(), s.path);
  return capi::attr(path.get(), name);
}

void load(PyObject* module) {
  capi::intern_names(g_state, kNames);
  const ModuleState& s = state();

  capi::enter_module(module);

  capi::import_module(module, s.os);
  {
    capi::Ref os = capi::global(module, s.os);
    Py_XSETREF(g_os, os.release());  // a retried import keeps the one it imports
  }
  capi::import_module(module, s.sys);

  capi::publish(module, g_methods);

  capi::Ref code1 = capi::own_new(PyUnicode_FromStringAndSize(kCode1, sizeof kCode1 - 1));
  capi::check(PyModule_AddObjectRef(module, "code1", code1.get()));

  // base_path = getattr(sys, "_MEIPASS", os.path.dirname(os.path.abspath(__file__))): the
  // fallback is an argument, so it is computed (and may fail) also when the host's bundler has set
  // _MEIPASS.
  capi::Ref getattr = capi::global(module, s.getattr);
  capi::Ref sys = capi::global(module, s.sys);
  capi::Ref dirname = os_path(module, s.dirname);
  capi::Ref abspath = os_path(module, s.abspath);
  capi::Ref file = capi::global(module, s.dunder_file);
  capi::Ref absolute = capi::call(abspath.get(), file.get());
  capi::Ref folder = capi::call(dirname.get(), absolute.get());
  capi::Ref base_path = capi::call(getattr.get(), sys.get(), s.meipass, folder.get());
  capi::check(PyModule_AddObjectRef(module, "base_path", base_path.get()));

  capi::Ref join = os_path(module, s.join);
  capi::Ref file_path_html = capi::call(join.get(), base_path.get(), s.index_html);
  capi::check(PyModule_AddObjectRef(module, "file_path_html", file_path_html.get()));

  capi::Ref add_code_after_line = capi::global(module, s.add_code_after_line);
  capi::Ref target = capi::own_new(PyUnicode_FromStringAndSize(kTarget, sizeof kTarget - 1));
  capi::call(add_code_after_line.get(), file_path_html.get(), code1.get(), target.get());

  capi::bind_new_dict(module, "__test__");
}

constexpr capi::ModuleDescription kModule{kModuleName, kInit, load};

}  // namespace

const ModuleState& state() noexcept { return g_state; }

PyObject* own_os() noexcept { return g_os; }

}  // namespace registration

PyMODINIT_FUNC PyInit_Add_strategy_Tall_Heron(void) {
  return capi::Definition<registration::kModule>::init();
}
