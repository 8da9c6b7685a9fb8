// registration/rewrite.cpp: the page's file as a patch writes it. A patch holds the page's lock
// from its read to its last write. The page is replaced whole by a new file beside it where that
// file can keep all the page had (owner, group, permission bits, extended attributes, on Windows
// its DACL, its one link, a folder that takes it); every step on that file goes through its
// descriptor, so a name swapped in the folder reaches nothing else. Elsewhere the page is rewritten
// in place, its new length reserved before the first byte changes and a whole copy of the new text
// kept beside it (where the folder takes one) until the page is synced, so that the next patch
// finishes a killed one.
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"

#ifdef _WIN32
#include <fcntl.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "registration/lock.hpp"
#include "registration/names.hpp"
#include "registration/rewrite.hpp"

namespace registration {

namespace {

using capi::Ref;

// --- errors that choose the route ---------------------------------------------------------------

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

// A disk or quota that is full: no block or no inode for a new file, which the page's own
// reserved blocks may still hold.
#ifdef EDQUOT
#define REGISTRATION_FULL ENOSPC, EDQUOT
#else
#define REGISTRATION_FULL ENOSPC
#endif

// Runs Python code. fn(*args), where a refusal (see refused) is an answer: null, nothing pending.
template <class... A>
Ref call_unless_refused(std::initializer_list<int> errnos, PyObject* fn, A... args) {
  Ref result = Ref::steal(capi::call_or_null(fn, args...));
  if (result) return result;
  if (!refused(errnos)) throw capi::PythonError{};
  PyErr_Clear();
  return Ref();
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

// --- descriptors, through os
// ----------------------------------------------------------------------

// Flags for os.open: no link followed where the platform has the flag, no descriptor inherited,
// and on Windows bytes as they are (a text-mode descriptor would add a carriage return).
#ifdef _WIN32
constexpr int kNoFollow = 0;
constexpr int kBytes = O_BINARY | O_NOINHERIT;
#else
constexpr int kNoFollow = O_NOFOLLOW;
constexpr int kBytes = O_CLOEXEC;
#endif

Ref number(long value) { return capi::own_new(PyLong_FromLong(value)); }

// Runs Python code. os.<name>(args...)
template <class... A>
Ref os_call(PyObject* os, PyObject* name, A... args) {
  return capi::call(capi::attr(os, name).get(), args...);
}

// Runs Python code. stat.<field>
Ref field(PyObject* status, PyObject* name) { return capi::attr(status, name); }

bool same_field(PyObject* a, PyObject* b, PyObject* name) {
  return capi::compare(field(a, name).get(), field(b, name).get(), Py_EQ);
}

// Two stat results of the same file.
bool same_file(PyObject* a, PyObject* b) {
  const ModuleState& s = state();
  return same_field(a, b, s.st_dev) && same_field(a, b, s.st_ino);
}

long long_field(PyObject* status, PyObject* name) {
  Ref value = field(status, name);
  const long n = PyLong_AsLong(value.get());
  if (n == -1 && PyErr_Occurred()) throw capi::PythonError{};
  return n;
}

bool is_regular(PyObject* status) {
  return (long_field(status, state().st_mode) & 0170000) == 0100000;  // as S_ISREG tells
}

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

// Runs Python code. What the descriptor fd is to the system: the descriptor itself, or on Windows
// its HANDLE as the interpreter's C runtime has it. Ours may be another, with descriptors of its
// own (msvcrt.dll under mingw), so only the interpreter's own msvcrt.get_osfhandle can say.
std::intptr_t native_file(PyObject* fd) {
#ifdef _WIN32
  const ModuleState& s = state();
  Ref msvcrt = capi::own_new(PyImport_Import(s.msvcrt));
  Ref handle = capi::call(capi::attr(msvcrt.get(), s.get_osfhandle).get(), fd);
  void* value = PyLong_AsVoidPtr(handle.get());
  if (!value && PyErr_Occurred()) throw capi::PythonError{};
  return reinterpret_cast<std::intptr_t>(value);
#else
  const long value = PyLong_AsLong(fd);
  if (value == -1 && PyErr_Occurred()) throw capi::PythonError{};
  return value;
#endif
}

// Runs no Python code. Reserves `size` bytes for the file `file` (see native_file): 0, or the errno
// of the failure. Blocks beyond the end where the file system can keep them there (the file's
// length then stays until its text is written), else up to the new length.
int reserve_blocks(std::intptr_t file, long long size) noexcept {
#ifdef _WIN32
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = size;
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &info, sizeof info)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EINVAL;
#elif defined(__linux__)
  const int fd = static_cast<int>(file);
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return posix_fallocate(fd, 0, size);
#elif defined(__APPLE__)
  (void)file;
  (void)size;
  return 0;  // nothing to reserve with
#else
  return posix_fallocate(static_cast<int>(file), 0, size);
#endif
}

bool is_full(int error) noexcept {
#ifdef EDQUOT
  if (error == EDQUOT) return true;
#endif
  return error == ENOSPC;
}

// Runs Python code (the GIL's handover). Reserves the page's new length before its first byte
// changes, so that a full disk refuses the rewrite then rather than part way, raising its OSError
// naming `page`. A file system that reserves nothing goes on unreserved.
void reserve(PyObject* fd_number, long long size, PyObject* page) {
  const std::intptr_t file = native_file(fd_number);
  int error = 0;
  Py_BEGIN_ALLOW_THREADS error = reserve_blocks(file, size);
  Py_END_ALLOW_THREADS if (!is_full(error)) return;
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

#ifndef _WIN32
// Marks the new file, open as `fd`, as being written. False when it is no longer ours: a patch
// cleaning up has just removed it. A file system without these locks goes on unlocked.
bool hold(PyObject* fd_number) {
  const long fd = PyLong_AsLong(fd_number);
  if (fd == -1 && PyErr_Occurred()) throw capi::PythonError{};
  if (flock(static_cast<int>(fd), LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat status;
  return !(fstat(static_cast<int>(fd), &status) == 0 && status.st_nlink == 0);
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
bool hold(PyObject*) { return true; }

void remove_if_left_behind(PyObject* os, PyObject* path) {
  const ModuleState& s = state();
  Ref status = call_unless_os_error(capi::attr(os, s.lstat).get(), path);
  if (!status || !is_regular(status.get())) return;
  call_unless_os_error(capi::attr(os, s.remove).get(), path);  // refused while its writer has it
}
#endif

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
      if (!refused({EROFS, ENAMETOOLONG, REGISTRATION_FULL})) throw capi::PythonError{};
      PyErr_Clear();
      return Beside();
    }
    Beside next(std::move(path), std::move(fd), Ref::borrow(close.get()),
                Ref::borrow(remove.get()));
    bool held = false;
    try {
      held = hold(next.fd());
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
    if (!refused({REGISTRATION_FULL}) || PyErr_ExceptionMatches(PyExc_PermissionError)) throw;
    PyErr_Clear();
    return false;
  }
  if (!call_unless_refused({REGISTRATION_FULL}, fsync.get(), file.fd())) return false;
  return true;
}

// Runs Python code. Whether the folder is ours: no one but us (and root) can put a file there, so a
// copy found in it is one that a patch of ours wrote. On Windows, whoever may write the folder.
bool folder_is_ours(PyObject* os, PyObject* folder) {
#ifdef _WIN32
  (void)os;
  (void)folder;
  return true;
#else
  const ModuleState& s = state();
  Ref status = call_unless_os_error(capi::attr(os, s.stat).get(), folder);
  if (!status) return false;
  const long owner = long_field(status.get(), s.st_uid);
  const long mode = long_field(status.get(), s.st_mode);
  return (owner == 0 || owner == static_cast<long>(geteuid())) && (mode & 022) == 0;
#endif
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
    bool whole =
        is_regular(status.get()) && long_field(status.get(), s.st_nlink) == 1 && hold(fd.get());
#ifndef _WIN32
    whole = whole && long_field(status.get(), s.st_uid) == static_cast<long>(geteuid());
#endif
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

#ifndef _WIN32
// Runs Python code. The extended attributes of the file `path` (ACLs and security labels among
// them), or of the file open as fd: a list of names, empty where the file system keeps none.
Ref attribute_names(PyObject* os, PyObject* of) {
  Ref listxattr = Ref::steal(PyObject_GetAttr(os, state().listxattr));
  if (!listxattr) {  // a system without them
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PythonError{};
    PyErr_Clear();
    return capi::own_new(PyList_New(0));
  }
  Ref names = call_unless_refused({ENOTSUP, EOPNOTSUPP}, listxattr.get(), of);
  if (names) return names;
  return capi::own_new(PyList_New(0));
}

// Runs Python code. Gives the new file, open as fd, the extended attributes of the page and no
// others. False where it cannot have them all.
bool take_extended_attributes(PyObject* os, PyObject* fd, PyObject* page) {
  const ModuleState& s = state();
  Ref wanted = capi::own_new(PySequence_List(attribute_names(os, page).get()));
  Ref present = capi::own_new(PySequence_List(attribute_names(os, fd).get()));
  const std::initializer_list<int> kCannot = {ENOTSUP, EOPNOTSUPP, E2BIG, ERANGE,
                                              REGISTRATION_FULL};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(present.get()); ++i) {
    Ref attribute = Ref::borrow(PyList_GET_ITEM(present.get(), i));
    if (capi::check(PySequence_Contains(wanted.get(), attribute.get()))) continue;
    // Given to a new file by the folder (a default ACL, a label), not had by the page.
    if (!call_unless_refused(kCannot, capi::attr(os, s.removexattr).get(), fd, attribute.get())) {
      return false;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted.get()); ++i) {
    Ref attribute = Ref::borrow(PyList_GET_ITEM(wanted.get(), i));
    Ref value =
        call_unless_refused(kCannot, capi::attr(os, s.getxattr).get(), page, attribute.get());
    if (!value) return false;
    Ref zero = number(0);
    if (!call_unless_refused(kCannot, capi::attr(os, s.setxattr).get(), fd, attribute.get(),
                             value.get(), zero.get())) {
      return false;
    }
  }
  return true;
}
#endif

#ifndef _WIN32
// Runs Python code. The names of the extended attributes of `of` (a path or a descriptor), sorted.
Ref sorted_names(PyObject* os, PyObject* of) {
  Ref names = capi::own_new(PySequence_List(attribute_names(os, of).get()));
  capi::check(PyList_Sort(names.get()));
  return names;
}
#endif

#ifdef _WIN32
// What the security functions allocate, freed on leaving.
class LocalMemory {
 public:
  LocalMemory() noexcept = default;
  LocalMemory(const LocalMemory&) = delete;
  LocalMemory& operator=(const LocalMemory&) = delete;
  ~LocalMemory() {
    if (memory_) LocalFree(memory_);
  }
  PSECURITY_DESCRIPTOR* out() noexcept { return &memory_; }
  PSECURITY_DESCRIPTOR get() const noexcept { return memory_; }

 private:
  PSECURITY_DESCRIPTOR memory_ = nullptr;
};

// Runs no Python code. Whether two DACLs hold the same entries in the same order; a null DACL
// (which grants everyone everything) is the same only as another.
bool same_entries(PACL a, PACL b) noexcept {
  if (!a || !b) return a == b;
  if (a->AceCount != b->AceCount) return false;
  for (DWORD i = 0; i < a->AceCount; ++i) {
    void* x = nullptr;
    void* y = nullptr;
    if (!GetAce(a, i, &x) || !GetAce(b, i, &y)) return false;
    const WORD size = static_cast<const ACE_HEADER*>(x)->AceSize;
    if (size != static_cast<const ACE_HEADER*>(y)->AceSize || std::memcmp(x, y, size) != 0) {
      return false;
    }
  }
  return true;
}

// Runs no Python code. Gives the new file `made` the DACL of the file `page`: its own entries,
// shielded from the folder's as the page's are, or else with the folder's inherited ones, which
// the page has from the same folder. True only where the new file then has the page's owner and
// its DACL, entry for entry. The new file is named here by its path: while our descriptor is open
// on it (without delete sharing, as every descriptor of the C runtime), no one can rename it.
bool take_security(const wchar_t* made, const wchar_t* page) noexcept {
  constexpr SECURITY_INFORMATION kOwnerAndDacl =
      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory wanted;
  if (GetNamedSecurityInfoW(page, SE_FILE_OBJECT, kOwnerAndDacl, &owner, nullptr, &dacl, nullptr,
                            wanted.out()) != ERROR_SUCCESS) {
    return false;  // not ours to read: in place, where it stays as it is
  }
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!GetSecurityDescriptorControl(wanted.get(), &control, &revision)) return false;
  const SECURITY_INFORMATION which =
      DACL_SECURITY_INFORMATION |
      ((control & SE_DACL_PROTECTED) != 0 ? PROTECTED_DACL_SECURITY_INFORMATION
                                          : UNPROTECTED_DACL_SECURITY_INFORMATION);
  // The function takes a path it does not change.
  if (SetNamedSecurityInfoW(const_cast<wchar_t*>(made), SE_FILE_OBJECT, which, nullptr, nullptr,
                            dacl, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  PSID owner_now = nullptr;
  PACL dacl_now = nullptr;
  LocalMemory now;
  if (GetNamedSecurityInfoW(made, SE_FILE_OBJECT, kOwnerAndDacl, &owner_now, nullptr, &dacl_now,
                            nullptr, now.out()) != ERROR_SUCCESS) {
    return false;
  }
  return owner && owner_now && EqualSid(owner, owner_now) && same_entries(dacl, dacl_now);
}

// The attributes that a new page takes from the page (the archive bit comes with every write, the
// read-only one never reaches here), and those that it cannot take, which it must have already.
constexpr DWORD kTakenAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD kHadAttributes = FILE_ATTRIBUTE_ENCRYPTED;

// Runs no Python code. Gives the new file `made`, open as `file`, the attributes of the file
// `page` that it takes (kTakenAttributes). True only where it then has them, and those of
// kHadAttributes as the page has them: a page kept encrypted is never replaced by a plain file.
bool take_file_attributes(HANDLE file, const wchar_t* made, const wchar_t* page) noexcept {
  WIN32_FILE_ATTRIBUTE_DATA wanted;
  WIN32_FILE_ATTRIBUTE_DATA has;
  if (!GetFileAttributesExW(page, GetFileExInfoStandard, &wanted) ||
      !GetFileAttributesExW(made, GetFileExInfoStandard, &has)) {
    return false;
  }
  constexpr DWORD kCompared = kTakenAttributes | kHadAttributes;
  if ((has.dwFileAttributes & kTakenAttributes) != (wanted.dwFileAttributes & kTakenAttributes)) {
    FILE_BASIC_INFO info{};  // times of zero stay as they are
    info.FileAttributes =
        (has.dwFileAttributes & ~kTakenAttributes) | (wanted.dwFileAttributes & kTakenAttributes);
    if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) ||
        !GetFileAttributesExW(made, GetFileExInfoStandard, &has)) {
      return false;
    }
  }
  return (has.dwFileAttributes & kCompared) == (wanted.dwFileAttributes & kCompared);
}

// The text of a str as Windows takes it, freed on leaving.
class WideText {
 public:
  explicit WideText(PyObject* text) : text_(PyUnicode_AsWideCharString(text, nullptr)) {
    if (!text_) throw capi::PythonError{};
  }
  WideText(const WideText&) = delete;
  WideText& operator=(const WideText&) = delete;
  ~WideText() { PyMem_Free(text_); }
  const wchar_t* get() const noexcept { return text_; }

 private:
  wchar_t* text_;
};
#endif

// Runs Python code. Gives the new file, open as fd, the page's owner, group, permission bits and
// extended attributes, all through its descriptor: a name swapped in the folder meanwhile changes
// nothing else. On Windows, the page's attributes, owner and DACL, what its descriptor cannot
// reach through its name `path`, which no one can rename while it is open. False where it cannot
// have them all: the page is then rewritten in place, keeping them. Called once its text is
// written, which would clear set-id bits and file capabilities.
bool take_attributes(PyObject* os, PyObject* fd, PyObject* path, const Page& page) {
#ifdef _WIN32
  (void)os;
  const HANDLE file = reinterpret_cast<HANDLE>(native_file(fd));
  const WideText made(path);
  const WideText real(page.real.get());
  bool taken = false;
  Py_BEGIN_ALLOW_THREADS taken = file != INVALID_HANDLE_VALUE &&
                                 take_file_attributes(file, made.get(), real.get()) &&
                                 take_security(made.get(), real.get());
  Py_END_ALLOW_THREADS return taken;
#else
  (void)path;
  const ModuleState& s = state();
  PyObject* wanted = page.status.get();
  Ref mask = number(07777);
  auto permissions = [&](PyObject* status) {
    return capi::own_new(PyNumber_And(field(status, s.st_mode).get(), mask.get()));
  };
  // Bits and attributes while the file is still ours to change, then the owner, whose change may
  // drop set-id bits and file capabilities.
  Ref mode = permissions(wanted);
  Ref fchmod = capi::attr(os, s.fchmod);
  if (!call_unless_refused({}, fchmod.get(), fd, mode.get())) return false;
  if (!take_extended_attributes(os, fd, page.real.get())) return false;
  Ref status = os_call(os, s.fstat, fd);
  if (!same_field(status.get(), wanted, s.st_uid) || !same_field(status.get(), wanted, s.st_gid)) {
    Ref uid = field(wanted, s.st_uid);
    Ref gid = field(wanted, s.st_gid);
    if (!call_unless_refused({}, capi::attr(os, s.fchown).get(), fd, uid.get(), gid.get())) {
      return false;
    }
    status = os_call(os, s.fstat, fd);
    if (!capi::compare(permissions(status.get()).get(), mode.get(), Py_EQ)) {
      if (!call_unless_refused({}, fchmod.get(), fd, mode.get())) return false;
      status = os_call(os, s.fstat, fd);
    }
  }
  // Bits that the file system or this user cannot set (a set-group-id of another group) show, and
  // so do attributes lost with the change of owner.
  return same_field(status.get(), wanted, s.st_uid) && same_field(status.get(), wanted, s.st_gid) &&
         capi::compare(permissions(status.get()).get(), mode.get(), Py_EQ) &&
         capi::compare(sorted_names(os, fd).get(), sorted_names(os, page.real.get()).get(), Py_EQ);
#endif
}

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
    if (!fill(os, next, data) || !take_attributes(os, next.fd(), next.path(), page)) {
      next.abandon();
      return false;
    }
    written = os_call(os, s.fstat, next.fd());
#ifdef _WIN32
    next.close();  // an open file cannot be renamed here
#endif
    // Kept open (elsewhere) until it has replaced the page: its lock tells it is being written.
    Ref replace = capi::attr(os, s.replace);
    if (!call_unless_refused({EXDEV, EBUSY, REGISTRATION_FULL}, replace.get(), next.path(),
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

PageLock hold_page(PyObject* module, PyObject* file_path) {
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
