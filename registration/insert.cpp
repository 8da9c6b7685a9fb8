// registration/insert.cpp: add_code_after_line, the lines of the page: it inserts a text after the
// first line of a file that contains a target and reports every outcome as a printed line that
// names the file, never one of ours. The patch locks the page from its read to its write
// (rewrite.hpp), so no other patch reads it half written or inserts the option again.
#include "registration/insert.hpp"

#include <utility>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"
#include "registration/names.hpp"
#include "registration/rewrite.hpp"

namespace registration {
namespace {

using capi::Ref;

// An open file closed on leaving, as a with-block closes it: by close() on the way through, whose
// failure is the block's; or on the way out of a failed block, keeping the block's exception.
class OpenFile {
 public:
  explicit OpenFile(Ref file) noexcept : file_(std::move(file)) {}
  OpenFile(OpenFile&&) noexcept = default;
  OpenFile& operator=(OpenFile&&) = delete;
  ~OpenFile() noexcept(capi::kNoForcedUnwind) { discard(); }

  PyObject* get() const noexcept { return file_.get(); }

  // Runs Python code. Nothing to do once closed.
  void close() {
    if (!file_) return;
    Ref file = std::move(file_);
    capi::call_method(file.get(), state().close);
  }

  // Runs Python code: closes it, dropping what that raises. A thread that the interpreter is
  // ending leaves the file as it is (see capi/unwind.hpp).
  void discard() noexcept(capi::kNoForcedUnwind) {
    if (!file_ || !capi::may_touch_python()) return;
    Ref file = std::move(file_);
    capi::call_method_keeping_error(file.get(), state().close);
  }

 private:
  Ref file_;
};

// open(file_path, "w").writelines(new_lines), closed: the plain way, through the module's own
// `open`, for a page that only it knows. What can fail without the disk failing (a line that is no
// str, a character that the encoding lacks) is tried first in memory, with the encoding the page
// was read in, which open's default gives both.
void write_through_open(PyObject* module, PyObject* file_path, PyObject* new_lines,
                        PyObject* encoding) {
  const ModuleState& s = state();
  if (encoding && PyUnicode_Check(encoding)) encode_page(new_lines, encoding);
  Ref open = capi::global(module, s.open);
  OpenFile file(capi::call(open.get(), file_path, s.write_mode));
  try {
    capi::call_method(file.get(), s.writelines, new_lines);
  } catch (...) {
    file.discard();  // here rather than by the unwinding (see capi/unwind.hpp)
    throw;
  }
  file.close();
}

// Runs Python code for objects other than an exact str. line.endswith("\n")
bool ends_with_newline(PyObject* line) {
  if (PyUnicode_CheckExact(line)) {
    const Py_ssize_t n = PyUnicode_GET_LENGTH(line);
    return n > 0 && PyUnicode_READ_CHAR(line, n - 1) == '\n';
  }
  Ref answer = capi::call_method(line, state().endswith, state().newline);
  return capi::truthy(answer.get());
}

// Runs Python code for objects other than an exact str. line.rstrip("\n")
Ref strip_newlines(PyObject* line) {
  if (PyUnicode_CheckExact(line)) {
    Py_ssize_t end = PyUnicode_GET_LENGTH(line);
    while (end > 0 && PyUnicode_READ_CHAR(line, end - 1) == '\n') --end;
    return capi::own_new(PyUnicode_Substring(line, 0, end));
  }
  return capi::call_method(line, state().rstrip, state().newline);
}

// Runs Python code. print(text) through the name print as the module sees it.
void print_line(PyObject* module, PyObject* text) {
  Ref print = capi::global(module, state().print);
  capi::call(print.get(), text);
}

// The page's lines and the encoding it was read in (null when its file object names none).
struct PageText {
  Ref lines;
  Ref encoding;
};

// with open(file_path, "r") as file: lines = file.readlines()
PageText read_lines(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  Ref open = capi::global(module, s.open);
  OpenFile file(capi::call(open.get(), file_path, s.read_mode));
  Ref lines;
  Ref encoding;
  try {
    lines = capi::call_method(file.get(), s.readlines);
    encoding = Ref::steal(PyObject_GetAttr(file.get(), s.encoding));
    if (!encoding) {
      if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PythonError{};
      PyErr_Clear();
    }
  } catch (...) {
    file.discard();  // here rather than by the unwinding (see capi/unwind.hpp)
    throw;
  }
  file.close();
  // Our own list, which nothing else can change while we walk it.
  return {capi::own_new(PySequence_List(lines.get())), std::move(encoding)};
}

// Decided: a file that already holds code_to_add where it would go is left as it is, where a plain
// reading inserts one more copy at every run. A page that lasts between the host's runs would
// otherwise offer the strategy once more per run, and a patch that finishes what a killed one
// began would add a second option; the host's list needs it once.
//
// Whether the file already holds code_to_add there: directly after `text`, the text of lines[at]
// without its line end, the lines read on continue with it. Only a str is looked for.
bool already_holds(PyObject* lines, Py_ssize_t at, PyObject* text, PyObject* code_to_add) {
  if (!PyUnicode_Check(code_to_add) || !PyUnicode_Check(text)) return false;
  Ref rest = capi::own_new(PyList_GetSlice(lines, at, PY_SSIZE_T_MAX));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(rest.get()); ++i) {
    if (!PyUnicode_Check(PyList_GET_ITEM(rest.get(), i))) return false;
  }
  Ref empty = capi::own_new(PyUnicode_FromStringAndSize(nullptr, 0));
  Ref joined = capi::own_new(PyUnicode_Join(empty.get(), rest.get()));
  return capi::check(PyUnicode_Tailmatch(joined.get(), code_to_add, PyUnicode_GET_LENGTH(text),
                                         PY_SSIZE_T_MAX, -1)) != 0;
}

void patch(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
  const bool safely = rewrites_safely(module, file_path);
  PageLock held = safely ? lock_page(module, file_path) : PageLock();
  const PageText text = read_lines(module, file_path);
  PyObject* lines = text.lines.get();
  Ref new_lines = capi::own_new(PyList_New(0));
  Py_ssize_t match = -1;
  Ref match_text;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines); ++i) {
    capi::check_signals();  // a page of many lines, each tested by the target's own `in`
    Ref line = Ref::borrow(PyList_GET_ITEM(lines, i));
    capi::check(PyList_Append(new_lines.get(), line.get()));
    // `target_line in line` runs for every line, also after the match.
    const bool contains = capi::check(PySequence_Contains(line.get(), target_line)) != 0;
    if (contains && match < 0) {
      if (ends_with_newline(line.get())) {
        match_text = strip_newlines(line.get());
        const Py_ssize_t last = PyList_GET_SIZE(new_lines.get()) - 1;
        Ref stripped = Ref::borrow(match_text.get());
        capi::check(PyList_SetItem(new_lines.get(), last, stripped.release()));  // steals it
      } else {
        match_text = std::move(line);
      }
      capi::check(PyList_Append(new_lines.get(), code_to_add));
      match = i;
    }
  }

  if (match < 0) {
    // Not while the page is held: a host's print may patch it again.
    { const PageLock released = std::move(held); }
    Ref message = capi::own_new(
        PyUnicode_FromFormat("Target line '%S' not found in file. Code not added.", target_line));
    print_line(module, message.get());
    return;
  }
  if (already_holds(lines, match, match_text.get(), code_to_add)) return;
  if (safely && text.encoding && PyUnicode_Check(text.encoding.get())) {
    write_page(module, file_path, new_lines.get(), text.encoding.get());
  } else {
    write_through_open(module, file_path, new_lines.get(), text.encoding.get());
  }
}

// While the except branch prints, an error raised there leaves with the reported one as its
// context, as Python chains an error raised in an except block to the one being handled.
class Handling {
 public:
  explicit Handling(PyObject* error) noexcept : error_(error) {}
  Handling(const Handling&) = delete;
  Handling& operator=(const Handling&) = delete;
  ~Handling() {
    if (!capi::may_touch_python() || !PyErr_Occurred()) return;
    Ref raised = Ref::steal(PyErr_GetRaisedException());
    Ref context = Ref::steal(PyException_GetContext(raised.get()));
    if (!context && raised.get() != error_) {
      PyException_SetContext(raised.get(), Py_NewRef(error_));  // steals the new reference
    }
    PyErr_SetRaisedException(raised.release());
  }

 private:
  PyObject* error_;  // borrowed from report(), which outlives this
};

// The pending Exception as a printed line: "An error occurred: " and the error as str gives it.
void report(PyObject* module) {
  Ref error = Ref::steal(PyErr_GetRaisedException());
  Handling handling(error.get());
  Ref message = capi::own_new(PyUnicode_FromFormat("An error occurred: %S", error.get()));
  print_line(module, message.get());
}

}  // namespace

capi::Ref run_add_code_after_line(PyObject* module, const AddCodeAfterLineArgs& args) {
  // The project's one deliberate catch of a Python exception: every Exception that the patching
  // raises is printed and the call returns, so that the host's import of the module goes on. Any
  // other exception (KeyboardInterrupt, SystemExit) leaves unchanged.
  try {
    patch(module, args.file_path, args.code_to_add, args.target_line);
  } catch (const capi::PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    report(module);
  }
  return Ref::borrow(Py_None);
}

}  // namespace registration
