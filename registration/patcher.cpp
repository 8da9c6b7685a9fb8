// registration/patcher.cpp: add_code_after_line inserts a text after the first line of a file that
// contains a target and reports every outcome as a printed line that names the file, never one of
// ours. The file is replaced whole by a new one beside it where that one can keep all the file had
// (owner, group, permission bits, its one link, a folder that takes it), so no failure leaves it
// half written; elsewhere it is rewritten in place. A file that already holds the text in that
// place is left alone, so the page gains the option only once.
#include <cerrno>
#include <initializer_list>
#include <utility>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "registration/names.hpp"
#include "registration/patcher.hpp"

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

// The new text of the page while it is written beside it under a name of our own. Unless kept, it
// is closed and removed again on leaving, keeping the pending exception: after a failure nothing
// of it is left. An empty one (default-made) stands for none; it is not held in a std::optional,
// whose noexcept destructor a forced unwind from ours could not cross (see capi/unwind.hpp).
class NewPage {
 public:
  NewPage() noexcept : file_(Ref()) {}
  NewPage(Ref path, Ref file, Ref remove) noexcept
      : path_(std::move(path)), file_(std::move(file)), remove_(std::move(remove)) {}
  NewPage(NewPage&&) noexcept = default;
  NewPage& operator=(NewPage&&) = delete;
  ~NewPage() noexcept(capi::kNoForcedUnwind) { abandon(); }

  // Runs Python code: closes and removes the file now, unless kept. A failure calls it from its
  // handler rather than leave it to the destructor (see capi/unwind.hpp).
  void abandon() noexcept(capi::kNoForcedUnwind) {
    if (!capi::may_touch_python()) return;  // a thread being ended touches nothing
    file_.discard();  // closed first: an open file cannot be removed everywhere
    if (path_) capi::call_keeping_error(remove_.get(), std::exchange(path_, Ref()).get());
  }

  explicit operator bool() const noexcept { return static_cast<bool>(path_); }
  PyObject* path() const noexcept { return path_.get(); }
  PyObject* file() const noexcept { return file_.get(); }
  void close() { file_.close(); }
  // The name is no longer ours to remove: it has replaced the page, or another patch removed it.
  void keep() noexcept { path_ = Ref(); }

 private:
  Ref path_;
  OpenFile file_;
  Ref remove_;
};

// Whether the pending exception says that the file system refuses what was asked here, so that
// the page is to be rewritten in place instead: a PermissionError, or an OSError whose errno is
// one of `errnos`. Leaves the exception pending.
bool refused(std::initializer_list<int> errnos) noexcept {
  if (PyErr_ExceptionMatches(PyExc_PermissionError)) return true;
  if (!PyErr_ExceptionMatches(PyExc_OSError)) return false;
  capi::KeepPending pending;
  Ref number = Ref::steal(PyObject_GetAttr(pending.error(), state().errno_));
  const long value = number && PyLong_Check(number.get()) ? PyLong_AsLong(number.get()) : -1;
  for (const int e : errnos) {
    if (value == e) return true;
  }
  return false;
}

// Runs Python code. fn(*args), where a refusal (see refused) is an answer: false, nothing pending.
template <class... A>
bool call_unless_refused(std::initializer_list<int> errnos, PyObject* fn, A... args) {
  Ref result = Ref::steal(capi::call_or_null(fn, args...));
  if (result) return true;
  if (!refused(errnos)) throw capi::PythonError{};
  PyErr_Clear();
  return false;
}

// Runs Python code. fn(*args), where an OSError means "not done": a null result, nothing pending.
template <class... A>
Ref call_unless_os_error(PyObject* fn, A... args) {
  Ref result = Ref::steal(capi::call_or_null(fn, args...));
  if (!result) {
    if (!PyErr_ExceptionMatches(PyExc_OSError)) throw capi::PythonError{};
    PyErr_Clear();
  }
  return result;
}

// An OSError that leaves while the new file is made names the page as the caller named it, and
// only the page: what the host reads is about its page, never about a file of ours.
class NamesThePage {
 public:
  explicit NamesThePage(PyObject* path) noexcept : path_(path) {}
  NamesThePage(const NamesThePage&) = delete;
  NamesThePage& operator=(const NamesThePage&) = delete;
  // Runs Python code (the error's attributes); a thread being ended touches nothing.
  ~NamesThePage() noexcept(capi::kNoForcedUnwind) {
    if (!capi::may_touch_python()) return;
    if (!PyErr_Occurred() || !PyErr_ExceptionMatches(PyExc_OSError)) return;
    capi::KeepPending pending;
    const ModuleState& s = state();
    Ref filename = Ref::steal(PyObject_GetAttr(pending.error(), s.filename));
    if (!filename || filename.get() == Py_None) return;
    // Deleting the second name leaves the one-file form of the message.
    if (PyObject_SetAttr(pending.error(), s.filename, path_) == 0) {
      PyObject_SetAttr(pending.error(), s.filename2, nullptr);
    }
  }

 private:
  PyObject* path_;  // borrowed from the caller, which outlives this
};

// --- our files beside the page ----------------------------------------------------------------
//
// A new page is written under ".<page>.<pid>.<n>.tmp" beside the page. A patch killed while
// writing it leaves it behind; the next patch of the page removes it, unless a patch is still
// writing it. On POSIX systems the writer holds a lock on it, which ends with the process; on
// Windows a file that a running process holds open cannot be removed at all.

#ifndef _WIN32
// Marks the new file, open as `fd`, as being written. False when it is no longer ours: a patch
// cleaning up has just removed it. A file system without these locks goes on unlocked.
bool hold(int fd) noexcept {
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat status;
  return !(fstat(fd, &status) == 0 && status.st_nlink == 0);
}

// Removes the file `path` if it is a regular file that no running patch holds: never a link or
// what one names, a folder, or a file being written.
void remove_if_left_behind(PyObject*, PyObject* path) {
  Ref encoded = capi::own_new(PyUnicode_EncodeFSDefault(path));
  const char* name = PyBytes_AS_STRING(encoded.get());
  struct stat named;
  if (lstat(name, &named) != 0 || !S_ISREG(named.st_mode)) return;
  const int fd = ::open(name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return;
  struct stat opened;
  if (fstat(fd, &opened) == 0 && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino &&
      flock(fd, LOCK_EX | LOCK_NB) == 0) {
    unlink(name);  // while we hold the lock: a writer that takes it next finds its file gone
  }
  ::close(fd);
}
#else
bool hold(int) noexcept { return true; }

void remove_if_left_behind(PyObject* os, PyObject* path) {
  const ModuleState& s = state();
  Ref lstat = capi::attr(os, s.lstat);
  Ref status = call_unless_os_error(lstat.get(), path);
  if (!status) return;
  Ref mode = capi::attr(status.get(), s.st_mode);
  const long bits = PyLong_AsLong(mode.get());
  if (bits == -1 && PyErr_Occurred()) throw capi::PythonError{};
  if ((bits & 0170000) != 0100000) return;  // a regular file only, as S_ISREG tells
  Ref remove = capi::attr(os, s.remove);
  call_unless_os_error(remove.get(), path);  // refused while its writer holds it open
}
#endif

// Whether `leaf` is the name of one of our files for the page `prefix` names: ".<page>." then
// "<digits>.<digits>.tmp".
bool is_ours(PyObject* leaf, PyObject* prefix) {
  if (!PyUnicode_Check(leaf)) return false;
  const Py_ssize_t n = PyUnicode_GET_LENGTH(leaf);
  const Py_ssize_t start = PyUnicode_GET_LENGTH(prefix);
  constexpr Py_ssize_t kSuffix = 4;  // ".tmp"
  if (n < start + 3 + kSuffix) return false;
  if (capi::check(static_cast<int>(PyUnicode_Tailmatch(leaf, prefix, 0, start, -1))) == 0) {
    return false;
  }
  Ref suffix = capi::own_new(PyUnicode_FromString(".tmp"));
  if (capi::check(static_cast<int>(PyUnicode_Tailmatch(leaf, suffix.get(), 0, n, 1))) == 0) {
    return false;
  }
  int groups = 1;
  bool digit_before = false;
  for (Py_ssize_t i = start; i < n - kSuffix; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(leaf, i);
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before && groups == 1) {
      digit_before = false;
      ++groups;
    } else {
      return false;
    }
  }
  return groups == 2 && digit_before;
}

// Removes what killed patches of the page `name` left in `folder`. Whatever cannot be listed or
// removed stays; only an error that is no OSError leaves.
void remove_left_behind(PyObject* os, PyObject* folder, PyObject* name) {
  const ModuleState& s = state();
  Ref listdir = capi::attr(os, s.listdir);
  Ref leaves = call_unless_os_error(listdir.get(), folder);
  if (!leaves) return;
  Ref list = capi::own_new(PySequence_List(leaves.get()));
  Ref prefix = capi::own_new(PyUnicode_FromFormat(".%U.", name));
  Ref join = capi::attr(capi::attr(os, s.path).get(), s.join);
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref leaf = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    if (!is_ours(leaf.get(), prefix.get())) continue;
    Ref path = capi::call(join.get(), folder, leaf.get());
    remove_if_left_behind(os, path.get());
  }
}

// Opens a new file beside the page, in the page's folder, under a name no file has yet:
// exclusive creation through the built-in open, in text mode with the default encoding, as the
// page itself would be opened for writing. None when the folder takes no new file.
NewPage create_new_page(PyObject* module, PyObject* os, PyObject* folder, PyObject* name) {
  const ModuleState& s = state();
  Ref join = capi::attr(capi::attr(os, s.path).get(), s.join);
  Ref pid = capi::call(capi::attr(os, s.getpid).get());
  Ref remove = capi::attr(os, s.remove);
  Ref open = capi::global(module, s.open);
  for (Py_ssize_t attempt = 0;; ++attempt) {
    capi::check_signals();  // an `open` that always finds the name taken would never end
    Ref leaf = capi::own_new(PyUnicode_FromFormat(".%U.%S.%zd.tmp", name, pid.get(), attempt));
    Ref path = capi::call(join.get(), folder, leaf.get());
    PyObject* argv[] = {path.get(), s.create_mode};
    PyObject* file = PyObject_Vectorcall(open.get(), argv, 2, nullptr);
    if (!file) {
      // A name that another patch is using, or one left behind that could not be removed.
      if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
        PyErr_Clear();
        continue;
      }
      if (!refused({EROFS, ENAMETOOLONG})) throw capi::PythonError{};
      PyErr_Clear();
      return NewPage();
    }
    NewPage next(std::move(path), Ref::steal(file), Ref::borrow(remove.get()));
    bool held = false;
    try {
      Ref fd = capi::call_method(next.file(), s.fileno);
      const long number = PyLong_AsLong(fd.get());
      if (number == -1 && PyErr_Occurred()) throw capi::PythonError{};
      held = hold(static_cast<int>(number));
    } catch (...) {
      next.abandon();
      throw;
    }
    if (held) return next;
    next.keep();
  }
}

// Gives the new file the page's owner, group and permission bits. False where it cannot have
// them all: the page is then rewritten in place, keeping them.
bool take_attributes(PyObject* os, PyObject* path, PyObject* page_status) {
  const ModuleState& s = state();
  Ref permission_mask = capi::own_new(PyLong_FromLong(07777));
  auto permissions = [&](PyObject* status) {
    Ref st_mode = capi::attr(status, s.st_mode);
    return capi::own_new(PyNumber_And(st_mode.get(), permission_mask.get()));
  };
  auto same = [&](PyObject* status, PyObject* name) {
    return capi::compare(capi::attr(status, name).get(), capi::attr(page_status, name).get(),
                         Py_EQ);
  };
  Ref mode = permissions(page_status);
  Ref chmod = capi::attr(os, s.chmod);
  Ref stat = capi::attr(os, s.stat);
  capi::call(chmod.get(), path, mode.get());  // the new file is ours: it takes the bits
  Ref status = capi::call(stat.get(), path);
  if (!same(status.get(), s.st_uid) || !same(status.get(), s.st_gid)) {
    Ref uid = capi::attr(page_status, s.st_uid);
    Ref gid = capi::attr(page_status, s.st_gid);
    Ref chown = capi::attr(os, s.chown);
    if (!call_unless_refused({}, chown.get(), path, uid.get(), gid.get())) return false;
    status = capi::call(stat.get(), path);
    // A change of owner may drop the set-id bits.
    if (!capi::compare(permissions(status.get()).get(), mode.get(), Py_EQ)) {
      if (!call_unless_refused({}, chmod.get(), path, mode.get())) return false;
      status = capi::call(stat.get(), path);
    }
  }
  // Bits that the file system or this user cannot set (a set-group-id of another group) show.
  return same(status.get(), s.st_uid) && same(status.get(), s.st_gid) &&
         capi::compare(permissions(status.get()).get(), mode.get(), Py_EQ);
}

// Replaces the page (`page`, its real path, whose folder and name these are) by a complete, synced
// new file with all it had. False, the page untouched and the new file gone, where the folder takes
// no new file or the new file could not keep what the page has.
bool replace_beside(PyObject* module, PyObject* os, PyObject* page, PyObject* folder,
                    PyObject* name, PyObject* page_status, PyObject* new_lines) {
  const ModuleState& s = state();
  NewPage next = create_new_page(module, os, folder, name);
  if (!next) return false;
  try {
    if (!take_attributes(os, next.path(), page_status)) return false;
    capi::call_method(next.file(), s.writelines, new_lines);
    capi::call_method(next.file(), s.flush);
    Ref fd = capi::call_method(next.file(), s.fileno);
    capi::call(capi::attr(os, s.fsync).get(), fd.get());
#ifdef _WIN32
    next.close();  // an open file cannot be renamed here
#endif
    // Kept open (elsewhere) until it has replaced the page: its lock tells it is being written.
    Ref replace = capi::attr(os, s.replace);
    if (!call_unless_refused({EXDEV, EBUSY}, replace.get(), next.path(), page)) return false;
  } catch (...) {
    next.abandon();  // here rather than by the unwinding (see capi/unwind.hpp)
    throw;
  }
  next.keep();
  return true;  // closing it, after the page is whole and synced, has nothing left to fail
}

// open(file_path, "w").writelines(new_lines), closed: the page keeps its inode, owner, links and
// all. Nothing guards the page while it is rewritten, so what can fail without the disk failing
// (a line that is no str, a character that the encoding lacks) is tried first on a file in
// memory, written with the encoding the page was read in, which open's default gives both.
void rewrite_in_place(PyObject* module, PyObject* file_path, PyObject* new_lines,
                      PyObject* encoding) {
  const ModuleState& s = state();
  if (encoding && PyUnicode_Check(encoding)) {
    Ref io = capi::own_new(PyImport_Import(s.io));
    Ref buffer = capi::call(capi::attr(io.get(), s.BytesIO).get());
    Ref trial = capi::call(capi::attr(io.get(), s.TextIOWrapper).get(), buffer.get(), encoding);
    capi::call_method(trial.get(), s.writelines, new_lines);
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

// Writes new_lines as the page's whole text, in place or through a new file that replaces it. A
// link to the page is followed, so the link stays a link.
void write_page(PyObject* module, PyObject* file_path, PyObject* new_lines, PyObject* encoding) {
  const ModuleState& s = state();
  Ref os = capi::global(module, s.os);

  // The page itself must admit writing, as rewriting it in place needs: a folder that admits a new
  // file is not enough to replace a page that the host has made read-only.
  {
    Ref close = capi::attr(os.get(), s.close);
    Ref open = capi::attr(os.get(), s.open);
    Ref write_only = capi::attr(os.get(), s.o_wronly);
    Ref fd = capi::call(open.get(), file_path, write_only.get());
    capi::call(close.get(), fd.get());
  }

  // The page as the caller names it, in every message, and as it really is, for what we make.
  Ref named = capi::call(capi::attr(os.get(), s.fspath).get(), file_path);
  NamesThePage names_the_page(named.get());
  Ref path = capi::attr(os.get(), s.path);
  Ref real = capi::call_method(path.get(), s.realpath, named.get());
  Ref page = capi::call(capi::attr(os.get(), s.fsdecode).get(), real.get());
  Ref status = capi::call(capi::attr(os.get(), s.stat).get(), page.get());
  Ref folder = capi::call_method(path.get(), s.dirname, page.get());
  Ref name = capi::call_method(path.get(), s.basename, page.get());

  remove_left_behind(os.get(), folder.get(), name.get());
  // A second link would keep the old text after a replace.
  Ref links = capi::attr(status.get(), s.st_nlink);
  Ref one = capi::own_new(PyLong_FromLong(1));
  if (capi::compare(links.get(), one.get(), Py_LE) &&
      replace_beside(module, os.get(), page.get(), folder.get(), name.get(), status.get(),
                     new_lines)) {
    return;
  }
  rewrite_in_place(module, file_path, new_lines, encoding);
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

void patch(PyObject* module, PyObject* file_path, PyObject* code_to_add, PyObject* target_line) {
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
    Ref message = capi::own_new(
        PyUnicode_FromFormat("Target line '%S' not found in file. Code not added.", target_line));
    print_line(module, message.get());
    return;
  }
  if (already_holds(lines, match, match_text.get(), code_to_add)) return;
  write_page(module, file_path, new_lines.get(), text.encoding.get());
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
