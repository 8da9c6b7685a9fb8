// registration/rewrite.cpp: the page's file as a patch writes it. A patch holds the page's lock
// from its read to its last write. The page is replaced whole by a new file beside it where that
// file can keep all the page had (owner, group, permission bits, extended attributes, on Windows
// its DACL, its one link, a folder that takes it); every step on that file goes through its
// descriptor, so a name swapped in the folder reaches nothing else. Elsewhere the page is rewritten
// in place, its new length reserved before the first byte changes and a whole copy of the new text
// kept beside it (where the folder takes one) until the page is synced, so that the next patch
// finishes a killed one.
#include "registration/rewrite.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdint>
#include <utility>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"
#include "registration/files.hpp"
#include "registration/lock.hpp"
#include "registration/names.hpp"
#include "registration/oscall.hpp"

namespace registration {

namespace {

using capi::Ref;

// --- errors that choose the route ---------------------------------------------------------------

// An OSError that leaves while the page is written names the page as the caller named it, and only
// the page: what the host reads is about its page, never about a file of ours.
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

// --- descriptors, through os ------------------------------------------------------------
// Runs Python code. os.write(fd, data) until all of it is written: a short write goes on.
void write_all(PyObject* os, PyObject* fd, PyObject* data) {
  Ref write = capi::attr(os, state().write);
  Ref view = capi::own_new(PyMemoryView_FromObject(data));
  const Py_ssize_t size = PyObject_Length(view.get());
  for (Py_ssize_t done = 0; done < size;) {
    Ref rest = capi::own_new(PySequence_GetSlice(view.get(), done, size));
    Ref written = capi::call(write.get(), fd, rest.get());
    const Py_ssize_t n = PyLong_AsSsize_t(written.get());
    if (n == -1 && PyErr_Occurred()) throw capi::PythonError{};
    if (n <= 0) capi::raise(PyExc_OSError, "the page's file took no more bytes");
    done += n;
  }
}

// Runs Python code. The whole content of the file open as fd, read with os.read.
Ref read_all(PyObject* os, PyObject* fd) {
  Ref read = capi::attr(os, state().read);
  Ref chunks = capi::own_new(PyList_New(0));
  Ref chunk_size = number(1 << 20);
  for (;;) {
    Ref chunk = capi::call(read.get(), fd, chunk_size.get());
    if (PyObject_Length(chunk.get()) == 0) break;
    capi::check(PyList_Append(chunks.get(), chunk.get()));
  }
  Ref empty = capi::own_new(PyBytes_FromStringAndSize(nullptr, 0));
  return capi::call_method(empty.get(), state().join, chunks.get());
}

// Runs Python code (the GIL's handover). Reserves the page's new length before its first byte
// changes, so that a full disk refuses the rewrite then rather than part way, raising its OSError
// naming `page`. A file system that reserves nothing goes on unreserved.
void reserve(PyObject* fd_number, long long size, PyObject* page) {
  const std::intptr_t file = native_file(fd_number);
  int error = 0;
  Py_BEGIN_ALLOW_THREADS
    error = reserve_blocks(file, size);
  Py_END_ALLOW_THREADS
  if (!is_full(error)) return;
  errno = error;
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, page);
  throw capi::PythonError{};
}

// --- our files beside the page ----------------------------------------------------------------
//
// A new page is written under ".<page>.<pid>.<n>.tmp" beside the page. A whole copy of the new text
// that an in-place rewrite keeps is renamed ".<page>.<inode>.copy" once written and synced. A
// patch killed while writing a new file leaves it behind: the next patch removes it, unless a patch
// is still writing it (on POSIX systems the writer holds a lock on it, which ends with the process;
// on Windows a file that a running process holds open cannot be removed at all). A copy left
// behind means that a kill may have cut the page: the next patch, holding the page, writes the
// copy into it again and then removes the copy.

// Whether `leaf` is ".<page>." (`prefix`) then `groups` groups of digits joined by "." and then
// `suffix`.
bool is_ours(PyObject* leaf, PyObject* prefix, int groups, const char* suffix) {
  if (!PyUnicode_Check(leaf)) return false;
  Ref ending = capi::own_new(PyUnicode_FromString(suffix));
  const Py_ssize_t n = PyUnicode_GET_LENGTH(leaf);
  const Py_ssize_t start = PyUnicode_GET_LENGTH(prefix);
  const Py_ssize_t end = n - PyUnicode_GET_LENGTH(ending.get());
  if (end <= start) return false;
  if (capi::check(static_cast<int>(PyUnicode_Tailmatch(leaf, prefix, 0, start, -1))) == 0 ||
      capi::check(static_cast<int>(PyUnicode_Tailmatch(leaf, ending.get(), 0, n, 1))) == 0) {
    return false;
  }
  int seen = 1;
  bool digit_before = false;
  for (Py_ssize_t i = start; i < end; ++i) {
    const Py_UCS4 c = PyUnicode_READ_CHAR(leaf, i);
    if (c >= '0' && c <= '9') {
      digit_before = true;
    } else if (c == '.' && digit_before && seen < groups) {
      digit_before = false;
      ++seen;
    } else {
      return false;
    }
  }
  return seen == groups && digit_before;
}

// A file of ours beside the page while it is written, open as `fd`. Unless kept, it is closed and
// removed again on leaving, keeping the pending exception: after a failure nothing of it is left.
// An empty one (default-made) stands for none. It is not held in a std::optional, whose noexcept
// destructor a forced unwind from ours could not cross (see capi/unwind.hpp).
class Beside {
 public:
  Beside() noexcept = default;
  // `close` and `remove` are os.close and os.remove, looked up before any failure is pending.
  Beside(Ref path, Ref fd, Ref close, Ref remove) noexcept
      : path_(std::move(path)),
        fd_(std::move(fd)),
        close_(std::move(close)),
        remove_(std::move(remove)) {}
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&&) = delete;
  ~Beside() noexcept(capi::kNoForcedUnwind) { abandon(); }

  // Runs Python code: closes and removes the file now, unless kept. A failure calls it from its
  // handler rather than leave it to the destructor (see capi/unwind.hpp).
  void abandon() noexcept(capi::kNoForcedUnwind) {
    if (!capi::may_touch_python()) return;  // a thread being ended touches nothing
    // Closed first: an open file cannot be removed everywhere.
    if (fd_) capi::call_keeping_error(close_.get(), std::exchange(fd_, Ref()).get());
    if (path_) capi::call_keeping_error(remove_.get(), std::exchange(path_, Ref()).get());
  }

  explicit operator bool() const noexcept { return static_cast<bool>(path_); }
  PyObject* path() const noexcept { return path_.get(); }
  PyObject* fd() const noexcept { return fd_.get(); }
  // Runs Python code. os.close(fd), whose failure is the caller's.
  void close() {
    if (fd_) capi::call(close_.get(), std::exchange(fd_, Ref()).get());
  }
  // The name is no longer ours to remove: it has replaced the page, or been renamed.
  void keep() noexcept { path_ = Ref(); }
  void rename(Ref path) noexcept { path_ = std::move(path); }

 private:
  Ref path_;
  Ref fd_;
  Ref close_;
  Ref remove_;
};

// Runs Python code. Opens a new file beside the page, in `folder`, under a name no file has yet:
// created exclusively, following no link, readable and writable by us alone until it has what the
// page has. None where the folder takes no new file, for want of rights or room.
Beside create_beside(PyObject* os, PyObject* folder, PyObject* name) {
  const ModuleState& s = state();
  Ref join = capi::attr(capi::attr(os, s.path).get(), s.join);
  Ref pid = os_call(os, s.getpid);
  Ref open = capi::attr(os, s.open);
  Ref close = capi::attr(os, s.close);
  Ref remove = capi::attr(os, s.remove);
  Ref flags = number(O_WRONLY | O_CREAT | O_EXCL | kNoFollow | kBytes);
  Ref mode = number(0600);
  for (Py_ssize_t attempt = 0;; ++attempt) {
    capi::check_signals();  // an `open` that always finds the name taken would never end
    Ref leaf = capi::own_new(PyUnicode_FromFormat(".%U.%S.%zd.tmp", name, pid.get(), attempt));
    Ref path = capi::call(join.get(), folder, leaf.get());
    Ref fd = Ref::steal(capi::call_or_null(open.get(), path.get(), flags.get(), mode.get()));
    if (!fd) {
      // A name that another patch is using, or one left behind that could not be removed.
      if (PyErr_ExceptionMatches(PyExc_FileExistsError)) {
        PyErr_Clear();
        continue;
      }
      if (!refused({{EROFS, ENAMETOOLONG}, kOrFull})) throw capi::PythonError{};
      PyErr_Clear();
      return Beside();
    }
    Beside next(std::move(path), std::move(fd), Ref::borrow(close.get()),
                Ref::borrow(remove.get()));
    bool held = false;
    try {
      held = mark_being_written(next.fd());
    } catch (...) {
      next.abandon();
      throw;
    }
    if (held) return next;
    next.keep();  // removed by a patch cleaning up: its name is no longer ours
  }
}

// Runs Python code. Writes `data` into the new file and syncs it. False, nothing pending, where
// the disk or the quota is full.
bool fill(PyObject* os, const Beside& file, PyObject* data) {
  const ModuleState& s = state();
  Ref fsync = capi::attr(os, s.fsync);
  try {
    write_all(os, file.fd(), data);
  } catch (const capi::PythonError&) {
    if (!refused({{}, kOrFull}) || PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
    PyErr_Clear();
    return false;
  }
  if (!call_unless_refused({{}, kOrFull}, fsync.get(), file.fd())) return false;
  return true;
}

// The name of the copy of the page `name` whose file is `status`'s.
Ref copy_leaf(PyObject* name, PyObject* status) {
  Ref inode = field(status, state().st_ino);
  return capi::own_new(PyUnicode_FromFormat(".%U.%S.copy", name, inode.get()));
}

// Runs Python code. The page written in place with `data`, through a descriptor opened without
// truncating it: its new length reserved first, then its bytes, its end, and a sync. A full disk
// fails before the first byte changes. `started` tells whether the page may have changed.
void write_in_place(PyObject* os, PyObject* file_path, PyObject* named, PyObject* data,
                    bool& started) {
  const ModuleState& s = state();
  Ref flags = number(O_WRONLY | kBytes);
  Ref close = capi::attr(os, s.close);
  Ref fd = os_call(os, s.open, file_path, flags.get());
  try {
    const Py_ssize_t size = PyBytes_GET_SIZE(data);
    Ref status = os_call(os, s.fstat, fd.get());
    // What is no regular file (a device, a fifo) has no length to keep: it takes the bytes alone.
    const bool regular = is_regular(status.get());
    if (regular && size > long_field(status.get(), s.st_size)) reserve(fd.get(), size, named);
    started = true;
    write_all(os, fd.get(), data);
    if (regular) {
      Ref end = capi::own_new(PyLong_FromSsize_t(size));
      os_call(os, s.ftruncate, fd.get(), end.get());
      os_call(os, s.fsync, fd.get());
    }
  } catch (...) {
    capi::call_keeping_error(close.get(), fd.get());
    throw;
  }
  capi::call(close.get(), fd.get());
}

// Runs Python code. Writes again into the page the copy `path` that a killed patch kept beside it,
// then removes the copy. Only a regular file of ours with one link is taken: anything else under
// that name is removed as a file left behind.
void finish_from(PyObject* os, PyObject* file_path, PyObject* named, PyObject* path) {
  const ModuleState& s = state();
  Ref flags = number(O_RDONLY | kNoFollow | kBytes);
  Ref close = capi::attr(os, s.close);
  Ref fd = call_unless_os_error(capi::attr(os, s.open).get(), path, flags.get());
  if (!fd) return;
  Ref data;
  try {
    Ref status = os_call(os, s.fstat, fd.get());
    const bool whole = is_regular(status.get()) && long_field(status.get(), s.st_nlink) == 1 &&
                       copy_is_ours(status.get()) && mark_being_written(fd.get());
    if (whole) data = read_all(os, fd.get());
  } catch (...) {
    capi::call_keeping_error(close.get(), fd.get());
    throw;
  }
  capi::call(close.get(), fd.get());
  if (data) {
    bool started = false;
    write_in_place(os, file_path, named, data.get(), started);
  }
  remove_if_left_behind(os, path);
}

// The page as a patch sees it: as the caller names it (in every message) and as it really is (for
// what we make beside it).
struct Page {
  Ref named;   // os.fspath(file_path)
  Ref real;    // its real path, a str
  Ref folder;  // the real path's folder and name
  Ref name;
  Ref status;  // os.stat of the real path
};

// Runs Python code. The page that file_path names; empty (no status) where it cannot be found.
Page find_page(PyObject* os, PyObject* named) {
  const ModuleState& s = state();
  Page page{Ref::borrow(named), Ref(), Ref(), Ref(), Ref()};
  Ref path = capi::attr(os, s.path);
  Ref real = capi::call_method(path.get(), s.realpath, named);
  page.real = os_call(os, s.fsdecode, real.get());
  page.folder = capi::call_method(path.get(), s.dirname, page.real.get());
  page.name = capi::call_method(path.get(), s.basename, page.real.get());
  page.status = call_unless_os_error(capi::attr(os, s.stat).get(), page.real.get());
  return page;
}

// Runs Python code. With the page held: finishes it from a copy that a killed patch kept, and
// removes what killed patches of the page left in its folder. Whatever cannot be listed or removed
// stays.
void tidy_beside(PyObject* os, PyObject* file_path, const Page& page) {
  const ModuleState& s = state();
  Ref leaves = call_unless_os_error(capi::attr(os, s.listdir).get(), page.folder.get());
  if (!leaves) return;
  Ref list = capi::own_new(PySequence_List(leaves.get()));
  Ref prefix = capi::own_new(PyUnicode_FromFormat(".%U.", page.name.get()));
  Ref mine = copy_leaf(page.name.get(), page.status.get());
  Ref join = capi::attr(capi::attr(os, s.path).get(), s.join);
  const bool trusted = folder_is_ours(os, page.folder.get());
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref leaf = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    const bool copy = is_ours(leaf.get(), prefix.get(), 1, ".copy");
    if (!copy && !is_ours(leaf.get(), prefix.get(), 2, ".tmp")) continue;
    Ref path = capi::call(join.get(), page.folder.get(), leaf.get());
    // A copy of this very file, in a folder where no one else can have put it: a killed patch's.
    if (copy && trusted && capi::compare(leaf.get(), mine.get(), Py_EQ)) {
      finish_from(os, file_path, page.named.get(), path.get());
    } else {
      remove_if_left_behind(os, path.get());
    }
  }
}

// --- replaced beside, or rewritten in place ----------------------------------------------------

// Runs Python code. Replaces the page by a complete, synced new file with all it had. False, the
// page untouched and the new file gone, where the folder takes no new file (for want of rights or
// room) or the new file could not keep what the page has. Raises where the name of the page, once
// replaced, does not name the file written for it: another program changed the folder meanwhile.
bool replace_beside(PyObject* os, const Page& page, PyObject* data) {
  const ModuleState& s = state();
  Beside next = create_beside(os, page.folder.get(), page.name.get());
  if (!next) return false;
  Ref written;
  try {
    if (!fill(os, next, data) ||
        !take_attributes(os, next.fd(), next.path(), page.real.get(), page.status.get())) {
      next.abandon();
      return false;
    }
    written = os_call(os, s.fstat, next.fd());
    if (!kRenamesOpenFiles) next.close();
    // Kept open (elsewhere) until it has replaced the page: its lock tells it is being written.
    Ref replace = capi::attr(os, s.replace);
    if (!call_unless_refused({{EXDEV, EBUSY}, kOrFull}, replace.get(), next.path(),
                             page.real.get())) {
      next.abandon();
      return false;
    }
    next.keep();
    Ref now = call_unless_os_error(capi::attr(os, s.lstat).get(), page.real.get());
    if (!now || !same_file(now.get(), written.get())) {
      PyErr_Format(PyExc_OSError,
                   "%R is not the file written for it: another program changed its folder",
                   page.named.get());
      throw capi::PythonError{};
    }
  } catch (...) {
    next.abandon();  // here rather than by the unwinding (see capi/unwind.hpp)
    throw;
  }
  next.close();  // after the page is whole and synced: nothing is left to fail
  return true;
}

// Runs Python code. A whole, synced copy of `data` beside the page under the name that tells the
// next patch to finish the page from it. None where the folder takes none.
Beside keep_copy(PyObject* os, const Page& page, PyObject* data) {
  const ModuleState& s = state();
  if (!folder_is_ours(os, page.folder.get())) return Beside();  // no patch would trust it
  Beside copy = create_beside(os, page.folder.get(), page.name.get());
  if (!copy) return copy;
  try {
    if (!fill(os, copy, data)) {
      copy.abandon();
      return Beside();
    }
    copy.close();
    Ref leaf = copy_leaf(page.name.get(), page.status.get());
    Ref path = capi::call(capi::attr(capi::attr(os, s.path).get(), s.join).get(), page.folder.get(),
                          leaf.get());
    if (!call_unless_os_error(capi::attr(os, s.replace).get(), copy.path(), path.get())) {
      copy.abandon();
      return Beside();
    }
    copy.rename(std::move(path));
  } catch (...) {
    copy.abandon();
    throw;
  }
  return copy;
}

// Runs Python code. The page rewritten in place: its inode, owner, links and all stay. A whole copy
// of the new text stays beside it until the page is synced; where the rewrite fails after the page
// began to change, the copy stays for the next patch to finish it.
void rewrite_in_place(PyObject* os, PyObject* file_path, const Page& page, PyObject* data) {
  Beside copy = is_regular(page.status.get()) ? keep_copy(os, page, data) : Beside();
  bool started = false;
  try {
    write_in_place(os, file_path, page.named.get(), data, started);
  } catch (...) {
    if (!started) copy.abandon();
    copy.keep();
    throw;
  }
  copy.abandon();
}

}  // namespace

bool rewrites_safely(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  if (!PyUnicode_Check(file_path) && !PyBytes_Check(file_path) &&
      !PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(file_path)), s.dunder_fspath)) {
    return false;  // a file descriptor, or what the host's `open` alone knows
  }
  Ref open = capi::global(module, s.open);
  Ref io = capi::own_new(PyImport_Import(s.io));
  Ref builtin = capi::attr(io.get(), s.open);
  return open.get() == builtin.get();
}

PageLock lock_page(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  Ref os = capi::global(module, s.os);
  Ref named = call_unless_os_error(capi::attr(os.get(), s.fspath).get(), file_path);
  if (!named) return PageLock();
  PageLock lock = PageLock::wait_for(named.get());
  if (!lock) return lock;
  Page page = find_page(os.get(), named.get());
  if (!page.status || !is_regular(page.status.get())) return lock;
  tidy_beside(os.get(), file_path, page);
  return lock;
}

Ref encode_page(PyObject* new_lines, PyObject* encoding) {
  const ModuleState& s = state();
  Ref io = capi::own_new(PyImport_Import(s.io));
  Ref buffer = capi::call(capi::attr(io.get(), s.BytesIO).get());
  Ref text = capi::call(capi::attr(io.get(), s.TextIOWrapper).get(), buffer.get(), encoding);
  capi::call_method(text.get(), s.writelines, new_lines);
  capi::call_method(text.get(), s.flush);
  return capi::call_method(buffer.get(), s.getvalue);
}

void write_page(PyObject* module, PyObject* file_path, PyObject* new_lines, PyObject* encoding) {
  const ModuleState& s = state();
  Ref os = capi::global(module, s.os);
  Ref data = encode_page(new_lines, encoding);

  // The page itself must admit writing, as open(file_path, "w") needs: a folder that admits a new
  // file is not enough to replace a page that the host has made read-only.
  {
    Ref flags = number(O_WRONLY | kBytes);
    Ref fd = os_call(os.get(), s.open, file_path, flags.get());
    os_call(os.get(), s.close, fd.get());
  }

  Ref named = os_call(os.get(), s.fspath, file_path);
  NamesThePage names_the_page(named.get());
  Page page = find_page(os.get(), named.get());
  if (!page.status) page.status = os_call(os.get(), s.stat, page.real.get());  // raises its error
  // A second link would keep the old text after a replace; what is no regular file (a device, a
  // fifo) is never ours to replace.
  Ref links = field(page.status.get(), s.st_nlink);
  Ref one = number(1);
  if (is_regular(page.status.get()) && capi::compare(links.get(), one.get(), Py_LE) &&
      replace_beside(os.get(), page, data.get())) {
    return;
  }
  rewrite_in_place(os.get(), file_path, page, data.get());
}

}  // namespace registration
