// registration/patcher.cpp: add_code_after_line inserts a text after the first line of a file that
// contains a target and reports every outcome as a printed line. The file is rewritten whole
// through a new file beside it that then replaces it, so no failure leaves it half written; a file
// that already holds the text in that place is left alone, so the page gains the option only once.
#include "capi/lookup.hpp"

#include <utility>

#include "registration/names.hpp"
#include "registration/patcher.hpp"

namespace registration {
namespace {

using capi::Ref;

// Runs Python code (the file's close, a release). Closes and drops `file`, keeping a pending
// exception as it is and swallowing any of its own.
void close_quietly(Ref file) noexcept(capi::kNoForcedUnwind) {
  PyObject* pending = PyErr_GetRaisedException();
  PyObject* result = PyObject_CallMethodNoArgs(file.get(), state().close);
  Py_XDECREF(result);
  file = Ref();
  PyErr_Clear();
  PyErr_SetRaisedException(pending);
}

// An open file closed on leaving, as a with-block closes it: by close() on the way through, whose
// failure is the block's; or on the way out of a failed block, keeping the block's exception.
class OpenFile {
 public:
  explicit OpenFile(Ref file) noexcept : file_(std::move(file)) {}
  OpenFile(const OpenFile&) = delete;
  OpenFile& operator=(const OpenFile&) = delete;
  // A thread that the interpreter is ending leaves the file as it is (see capi/unwind.hpp).
  ~OpenFile() noexcept(capi::kNoForcedUnwind) {
    if (capi::may_touch_python()) discard();
  }

  PyObject* get() const noexcept { return file_.get(); }

  // Runs Python code.
  void close() {
    Ref file = std::move(file_);
    capi::call_method(file.get(), state().close);
  }

  void discard() noexcept(capi::kNoForcedUnwind) {
    if (file_) close_quietly(std::move(file_));
  }

 private:
  Ref file_;
};

// The new text of the page while it is written beside it. Unless kept, it is closed and removed
// again on leaving, keeping the pending exception: after a failure nothing of it is left.
class NewPage {
 public:
  NewPage(Ref path, Ref file, Ref remove) noexcept
      : path_(std::move(path)), file_(std::move(file)), remove_(std::move(remove)) {}
  NewPage(const NewPage&) = delete;
  NewPage& operator=(const NewPage&) = delete;
  ~NewPage() noexcept(capi::kNoForcedUnwind) {
    if (!capi::may_touch_python()) return;  // a thread being ended touches nothing
    file_.discard();  // closed first: an open file cannot be removed everywhere
    if (!path_) return;
    PyObject* pending = PyErr_GetRaisedException();
    PyObject* result = PyObject_CallOneArg(remove_.get(), path_.get());
    Py_XDECREF(result);
    PyErr_Clear();
    PyErr_SetRaisedException(pending);
  }

  PyObject* path() const noexcept { return path_.get(); }
  PyObject* file() const noexcept { return file_.get(); }
  void close() { file_.close(); }
  // It has replaced the page: nothing is left to remove.
  void keep() noexcept { path_ = Ref(); }

 private:
  Ref path_;
  OpenFile file_;
  Ref remove_;
};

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

// with open(file_path, "r") as file: lines = file.readlines()
Ref read_lines(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  Ref open = capi::global(module, s.open);
  OpenFile file(capi::call(open.get(), file_path, s.read_mode));
  Ref lines = capi::call_method(file.get(), s.readlines);
  file.close();
  // Our own list, which nothing else can change while we walk it.
  return capi::own_new(PySequence_List(lines.get()));
}

// Whether the file already holds code_to_add where it would go: directly after `text`, the text
// of lines[at] without its line end, the lines read on continue with it. Only a str is looked for.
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

// Opens a new file beside the page, in the page's folder, under a name no file has yet:
// exclusive creation through the built-in open, in text mode with the default encoding, as the page
// itself would be opened for writing.
NewPage create_new_page(PyObject* module, PyObject* os, PyObject* folder, PyObject* name) {
  const ModuleState& s = state();
  Ref join = capi::attr(capi::attr(os, s.path).get(), s.join);
  Ref pid = capi::call(capi::attr(os, s.getpid).get());
  Ref remove = capi::attr(os, s.remove);
  Ref open = capi::global(module, s.open);
  for (Py_ssize_t attempt = 0;; ++attempt) {
    capi::check_signals();  // an `open` that always finds the name taken would never end
    Ref leaf = capi::own_new(PyUnicode_FromFormat(".%S.%S.%zd.tmp", name, pid.get(), attempt));
    Ref path = capi::call(join.get(), folder, leaf.get());
    PyObject* argv[] = {path.get(), s.create_mode};
    PyObject* file = PyObject_Vectorcall(open.get(), argv, 2, nullptr);
    if (file) return NewPage(std::move(path), Ref::steal(file), std::move(remove));
    // A name left by another process, or by one that ended before removing it: take the next.
    if (!PyErr_ExceptionMatches(PyExc_FileExistsError)) throw capi::PythonError{};
    PyErr_Clear();
  }
}

// Writes new_lines as the page's whole text. The page is replaced only by a complete, flushed new
// file with the page's permission bits; a link to the page is followed, so the link stays a link.
void replace_page(PyObject* module, PyObject* file_path, PyObject* new_lines) {
  const ModuleState& s = state();
  Ref os = capi::global(module, s.os);

  // The page itself must admit writing, as rewriting it in place needs: a folder that admits a new
  // file is not enough to replace a page that the host has made read-only.
  {
    Ref close = capi::attr(os.get(), s.close);
    Ref open = capi::attr(os.get(), s.open);
    Ref write_only = capi::attr(os.get(), s.O_WRONLY);
    Ref fd = capi::call(open.get(), file_path, write_only.get());
    capi::call(close.get(), fd.get());
  }

  Ref path = capi::attr(os.get(), s.path);
  Ref real = capi::call_method(path.get(), s.realpath, file_path);
  Ref page = capi::call(capi::attr(os.get(), s.fsdecode).get(), real.get());
  Ref status = capi::call(capi::attr(os.get(), s.stat).get(), page.get());
  Ref st_mode = capi::attr(status.get(), s.st_mode);
  Ref permission_mask = capi::own_new(PyLong_FromLong(07777));
  Ref mode = capi::own_new(PyNumber_And(st_mode.get(), permission_mask.get()));
  Ref folder = capi::call_method(path.get(), s.dirname, page.get());
  Ref name = capi::call_method(path.get(), s.basename, page.get());

  NewPage next = create_new_page(module, os.get(), folder.get(), name.get());
  capi::call_method(next.file(), s.writelines, new_lines);
  capi::call_method(next.file(), s.flush);
  Ref fd = capi::call_method(next.file(), s.fileno);
  capi::call(capi::attr(os.get(), s.fsync).get(), fd.get());
  next.close();
  capi::call(capi::attr(os.get(), s.chmod).get(), next.path(), mode.get());
  capi::call(capi::attr(os.get(), s.replace).get(), next.path(), page.get());
  next.keep();
}

void patch(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
  Ref lines = read_lines(module, file_path);
  Ref new_lines = capi::own_new(PyList_New(0));
  Py_ssize_t match = -1;
  Ref match_text;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(lines.get()); ++i) {
    capi::check_signals();  // a page of many lines, each tested by the target's own `in`
    Ref line = Ref::borrow(PyList_GET_ITEM(lines.get(), i));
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
    Ref message = capi::own_new(PyUnicode_FromFormat(
        "Target line '%S' not found in file. Code not added.", target_line));
    print_line(module, message.get());
    return;
  }
  if (already_holds(lines.get(), match, match_text.get(), code_to_add)) return;
  replace_page(module, file_path, new_lines.get());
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
    PyObject* raised = PyErr_GetRaisedException();
    PyObject* context = PyException_GetContext(raised);
    if (context) {
      Py_DECREF(context);
    } else if (raised != error_) {
      PyException_SetContext(raised, Py_NewRef(error_));  // steals the new reference
    }
    PyErr_SetRaisedException(raised);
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

capi::Ref run_add_code_after_line(PyObject* module, const capi::Args<3>& args) {
  // The project's one deliberate catch of a Python exception: every Exception that the patching
  // raises is printed and the call returns, so that the host's import of the module goes on. Any
  // other exception (KeyboardInterrupt, SystemExit) leaves unchanged.
  try {
    patch(module, args[0], args[1], args[2]);
  } catch (const capi::PythonError&) {
    if (!PyErr_ExceptionMatches(PyExc_Exception)) throw;
    report(module);
  }
  return Ref::borrow(Py_None);
}

}  // namespace registration
