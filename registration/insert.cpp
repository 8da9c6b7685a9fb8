// registration/insert.cpp: add_code_after_line, the lines of the page: it inserts a text after the
// first line of a file that contains a target and reports every outcome as a printed line that
// names the file, never one of ours. The patch locks the page from its read to its write
// (rewrite.hpp), so no other patch reads it half written or inserts the option again; one that
// re-enters on the same thread is made after it.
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
// `open`, for a page that only it knows. Where that `open` is the built-in one, what can fail
// without the disk failing (a line that is no str, a character that the encoding lacks) is tried
// first in memory, with the encoding the page was read in, which open's default gives both. A
// host's own `open` writes as its file object does (its encoding, its errors), as the plain way
// would.
void write_through_open(PyObject* module, PyObject* file_path, PyObject* new_lines,
                        PyObject* encoding) {
  const ModuleState& s = state();
  if (encoding && PyUnicode_Check(encoding) && opens_with_the_built_in(module)) {
    encode_page(new_lines, encoding);
  }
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

// Runs Python code. lines = file.readlines(), and the file's encoding, closing the file.
PageText read_from(OpenFile file) {
  Ref lines;
  Ref encoding;
  try {
    lines = capi::call_method(file.get(), state().readlines);
    encoding = Ref::steal(PyObject_GetAttr(file.get(), state().encoding));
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

// with open(file_path, "r") as file: lines = file.readlines()
PageText read_lines(PyObject* module, PyObject* file_path) {
  Ref open = capi::global(module, state().open);
  return read_from(OpenFile(capi::call(open.get(), file_path, state().read_mode)));
}

// The same through the page's own descriptor, which the built-in `open` reads as it reads the
// page's path: the text that is patched is the text of the file locked.
PageText read_lines(PyObject* module, PageFile& page) {
  const ModuleState& s = state();
  Ref open = capi::global(module, s.open);
  PyObject* fd = page.rewound();
  Ref names = capi::own_new(PyTuple_Pack(1, s.closefd));
  PyObject* argv[] = {nullptr, fd, s.read_mode, Py_False};
  return read_from(OpenFile(capi::own_new(
      PyObject_Vectorcall(open.get(), argv + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, names.get()))));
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

// A patch of a page under way on this thread, so that one re-entered on the same page (from a
// signal handler, or from host code that the patch calls) is not interleaved with it.
struct Patching {
  PyObject* status;    // the page's os.fstat, borrowed from its PageFile
  PyObject* deferred;  // the calls re-entered meanwhile, a list of argument tuples, borrowed
  Patching* outer;
};

thread_local Patching* t_patching = nullptr;

// Records a patch under way for its lifetime.
class PatchingHere {
 public:
  PatchingHere(PyObject* status, PyObject* deferred) noexcept
      : patching_{status, deferred, t_patching} {
    t_patching = &patching_;
  }
  PatchingHere(const PatchingHere&) = delete;
  PatchingHere& operator=(const PatchingHere&) = delete;
  ~PatchingHere() { t_patching = patching_.outer; }

 private:
  Patching patching_;
};

// Runs Python code (comparisons of stat results). The list of calls to make after the patch under
// way on this thread of the page of os.fstat `status`; null where there is none.
PyObject* deferred_for(PyObject* status) {
  const ModuleState& s = state();
  for (Patching* p = t_patching; p; p = p->outer) {
    if (p->status == Py_None) continue;  // a patch the plain way
    Ref a_device = capi::attr(p->status, s.st_dev);
    Ref b_device = capi::attr(status, s.st_dev);
    Ref a_inode = capi::attr(p->status, s.st_ino);
    Ref b_inode = capi::attr(status, s.st_ino);
    if (capi::compare(a_device.get(), b_device.get(), Py_EQ) &&
        capi::compare(a_inode.get(), b_inode.get(), Py_EQ)) {
      return p->deferred;
    }
  }
  return nullptr;
}

void patch(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line,
           PyObject* deferred) {
  PageFile page =
      rewrites_safely(module, file_path) ? PageFile::open(module, file_path) : PageFile();
  if (page.reentered()) {
    // Decided: a patch that re-enters on the page this thread is patching is made once the one
    // under way has written the page, to its result. Made now, it would read the page half
    // written, and its write or the outer one would be lost.
    PyObject* later = deferred_for(page.status());
    if (!later) {
      capi::raise_format(PyExc_OSError, "%R is being patched on this thread already", file_path);
    }
    Ref call = capi::own_new(PyTuple_Pack(3, file_path, code_to_add, target_line));
    capi::check(PyList_Append(later, call.get()));
    return;
  }
  PatchingHere here(page ? page.status() : Py_None, deferred);
  if (page) page.finish_left_behind();
  const PageText text = page ? read_lines(module, page) : read_lines(module, file_path);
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
    page.close();
    Ref message = capi::own_new(
        PyUnicode_FromFormat("Target line '%S' not found in file. Code not added.", target_line));
    print_line(module, message.get());
    return;
  }
  if (already_holds(lines, match, match_text.get(), code_to_add)) return;
  if (page && text.encoding && PyUnicode_Check(text.encoding.get())) {
    page.write(new_lines.get(), text.encoding.get());
  } else {
    page.close();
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
  Ref deferred = capi::own_new(PyList_New(0));
  // The project's one deliberate catch of a Python exception: every Exception that the patching
  // raises is printed and the call returns, so that the host's import of the module goes on. Any
  // other exception (KeyboardInterrupt, SystemExit) leaves unchanged.
  try {
    // A page that another program replaced while it was patched is patched again as it is now,
    // a few times; then the change is reported.
    for (int attempt = 1;; ++attempt) {
      try {
        patch(module, args.file_path, args.code_to_add, args.target_line, deferred.get());
        break;
      } catch (const PageChanged& changed) {
        if (attempt == 3) raise_changed(changed.named.get());
      }
    }
  } catch (const capi::PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    report(module);
  }
  // The patches that re-entered meanwhile, each as a call of its own, in the order they came.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(deferred.get()); ++i) {
    Ref call = Ref::borrow(PyList_GET_ITEM(deferred.get(), i));
    const AddCodeAfterLineArgs again{PyTuple_GET_ITEM(call.get(), 0),
                                     PyTuple_GET_ITEM(call.get(), 1),
                                     PyTuple_GET_ITEM(call.get(), 2)};
    run_add_code_after_line(module, again);
  }
  return Ref::borrow(Py_None);
}

}  // namespace registration
