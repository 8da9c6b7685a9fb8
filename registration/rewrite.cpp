// registration/rewrite.cpp: the page's file as a patch has it. The page's name is resolved once, to
// a folder and a name in it; the page is opened there, locked, read and written in place through
// that one descriptor, and replaced only by a name in that folder that still names the file read,
// so that a name swapped meanwhile (a link to another user's file) reaches nothing else. The page
// is replaced whole by a new file beside it where that file can keep all the page had (owner,
// group, permission bits, extended attributes, inode flags, on Windows its DACL, its one link, a
// folder that takes it). Elsewhere the page is rewritten in place, its new length reserved before
// the first byte changes and a copy of its old and new text kept until the page is synced, so that
// the next patch finishes a killed one, and only a page that the killed one can have left.
#include "registration/rewrite.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "capi/lookup.hpp"
#include "capi/pending.hpp"
#include "registration/files.hpp"
#include "registration/lock.hpp"
#include "registration/names.hpp"
#include "registration/oscall.hpp"

namespace registration {

void raise_changed(PyObject* named) {
  capi::raise_format(PyExc_OSError, "%R was changed by another program while it was patched",
                     named);
}

namespace {

using capi::Ref;

// --- errors -------------------------------------------------------------------------------------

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

// --- descriptors, through os --------------------------------------------------------------------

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

// Runs Python code. os.lseek(fd, 0, os.SEEK_SET)
void rewind(PyObject* os, PyObject* fd) {
  Ref start = number(0);
  os_call(os, state().lseek, fd, start.get(), start.get());
}

// --- our files beside the page ----------------------------------------------------------------
//
// A new page is written under ".<page>.<pid>.<n>.tmp" beside the page. The copy that an in-place
// rewrite keeps, the page's old and new text after a line that names the page's file, is renamed
// ".<page>.<inode>.copy" once written and synced. A patch killed while writing a new file leaves it
// behind: the next patch removes it, unless a patch is still writing it (on POSIX systems the
// writer holds a lock on it, which ends with the process; on Windows a file that a running process
// holds open cannot be removed at all). A copy left behind means that a kill may have cut the page:
// the next patch, holding the page, writes the new text into it again where the page is what the
// killed patch can have left, and then removes the copy.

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

// A file of ours in the page's folder while it is written, open as `fd`. Unless kept, it is closed
// and removed again on leaving, keeping the pending exception: after a failure nothing of it is
// left. An empty one (default-made) stands for none. It is not held in a std::optional, whose
// noexcept destructor a forced unwind from ours could not cross (see capi/unwind.hpp).
class Beside {
 public:
  Beside() noexcept = default;
  Beside(const Folder& folder, Ref leaf, Ref fd) noexcept
      : folder_(&folder), leaf_(std::move(leaf)), fd_(std::move(fd)) {}
  Beside(Beside&&) noexcept = default;
  Beside& operator=(Beside&&) = delete;
  ~Beside() noexcept(capi::kNoForcedUnwind) { abandon(); }

  // Runs Python code: closes and removes the file now, unless kept. A failure calls it from its
  // handler rather than leave it to the destructor (see capi/unwind.hpp).
  void abandon() noexcept(capi::kNoForcedUnwind) {
    if (!capi::may_touch_python()) return;  // a thread being ended touches nothing
    // Closed first: an open file cannot be removed everywhere.
    if (fd_)
      capi::call_method_keeping_error(folder_->os(), state().close,
                                      std::exchange(fd_, Ref()).get());
    if (leaf_) {
      capi::KeepPending keep;
      Ref removed = Ref::steal(folder_->remove(std::exchange(leaf_, Ref()).get()));
    }
  }

  explicit operator bool() const noexcept { return static_cast<bool>(leaf_); }
  PyObject* leaf() const noexcept { return leaf_.get(); }
  PyObject* fd() const noexcept { return fd_.get(); }
  // Runs Python code. os.close(fd), whose failure is the caller's.
  void close() {
    if (fd_) os_call(folder_->os(), state().close, std::exchange(fd_, Ref()).get());
  }
  // The name is no longer ours to remove: it has replaced the page, or been renamed.
  void keep() noexcept { leaf_ = Ref(); }
  void rename(Ref leaf) noexcept { leaf_ = std::move(leaf); }

 private:
  const Folder* folder_ = nullptr;  // outlives this
  Ref leaf_;
  Ref fd_;
};

// Runs Python code. Opens a new file in `folder`, beside the page `name`, under a name no file has
// yet: created exclusively, following no link, readable and writable by us alone until it has what
// the page has. None where the folder takes no new file, for want of rights or room.
Beside create_beside(const Folder& folder, PyObject* name) {
  const ModuleState& s = state();
  Ref pid = os_call(folder.os(), s.getpid);
  Ref flags = number(O_WRONLY | O_CREAT | O_EXCL | kNoFollow | kBytes);
  Ref mode = number(0600);
  for (Py_ssize_t attempt = 0;; ++attempt) {
    capi::check_signals();  // an `open` that always finds the name taken would never end
    Ref leaf = capi::own_new(PyUnicode_FromFormat(".%U.%S.%zd.tmp", name, pid.get(), attempt));
    Ref fd = Ref::steal(folder.open_file(leaf.get(), flags.get(), mode.get()));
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
    Beside next(folder, std::move(leaf), std::move(fd));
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

// The name of the copy of the page `name` whose file is `status`'s, beside it.
Ref copy_leaf(PyObject* name, PyObject* status) {
  Ref inode = field(status, state().st_ino);
  return capi::own_new(PyUnicode_FromFormat(".%U.%S.copy", name, inode.get()));
}

// The name of the copy of the page whose file is `status`'s, in the user's folder of copies.
Ref kept_copy_leaf(PyObject* status) {
  Ref device = field(status, state().st_dev);
  Ref inode = field(status, state().st_ino);
  return capi::own_new(PyUnicode_FromFormat("%S.%S.copy", device.get(), inode.get()));
}

// --- the copy that a rewrite in place keeps ------------------------------------------------------
//
// "Tall_Heron page copy\n", then "<device> <inode> <old length> <new length>\n" of the page, then
// its old text and its new text. A kill part way through the rewrite leaves the page as the new
// text's first bytes over the old text (zeros past the old end, where a reservation lengthened
// it), or as the new text; only such a page is finished from the copy.

constexpr char kCopyMark[] = "Tall_Heron page copy\n";

// Runs Python code. The head of a copy for the page of os.fstat `status`, up to its lengths.
Ref copy_head(PyObject* status) {
  const ModuleState& s = state();
  Ref device = capi::own_new(PyObject_Str(field(status, s.st_dev).get()));
  Ref inode = capi::own_new(PyObject_Str(field(status, s.st_ino).get()));
  const char* device_text = PyUnicode_AsUTF8(device.get());
  const char* inode_text = PyUnicode_AsUTF8(inode.get());
  if (!device_text || !inode_text) throw capi::PythonError{};
  return capi::own_new(PyBytes_FromFormat("%s%s %s ", kCopyMark, device_text, inode_text));
}

// Runs Python code. The copy's content for a rewrite of the page (os.fstat `status`) from `old`
// to `now`.
Ref copy_content(PyObject* status, PyObject* old, PyObject* now) {
  Ref head = copy_head(status);
  const std::string sizes =
      std::to_string(PyBytes_GET_SIZE(old)) + " " + std::to_string(PyBytes_GET_SIZE(now)) + "\n";
  Ref lengths =
      capi::own_new(PyBytes_FromStringAndSize(sizes.data(), static_cast<Py_ssize_t>(sizes.size())));
  Ref parts = capi::own_new(PyList_New(0));
  for (PyObject* part : {head.get(), lengths.get(), old, now}) {
    capi::check(PyList_Append(parts.get(), part));
  }
  Ref empty = capi::own_new(PyBytes_FromStringAndSize(nullptr, 0));
  return capi::call_method(empty.get(), state().join, parts.get());
}

// Reads a decimal number up to `end` from `text` at `at`, moving past both. False where none.
bool read_number(std::string_view text, std::size_t& at, char end, std::size_t& value) noexcept {
  const std::size_t start = at;
  value = 0;
  while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
    if (value > (SIZE_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<std::size_t>(text[at] - '0');
    ++at;
  }
  if (at == start || at >= text.size() || text[at] != end) return false;
  ++at;
  return true;
}

// Runs no Python code. Whether `page` is what a rewrite in place of `old` by `now`, killed at any
// point, can leave: `now` whole, or the first k bytes of `now` over `old` (zeros past the old end),
// for some k.
bool could_be_left(std::string_view page, std::string_view old, std::string_view now) noexcept {
  if (page == now) return true;
  const std::size_t size = page.size();
  if (size < old.size() || size > std::max(old.size(), now.size())) return false;
  std::size_t same_start = 0;  // how far the page reads as `now` does
  while (same_start < size && same_start < now.size() && page[same_start] == now[same_start]) {
    ++same_start;
  }
  std::size_t old_from = size;  // from where on the page reads as `old` does
  while (old_from > 0) {
    const char expected = old_from - 1 < old.size() ? old[old_from - 1] : '\0';
    if (page[old_from - 1] != expected) break;
    --old_from;
  }
  return old_from <= same_start;
}

// Runs Python code. The new text that the copy `content` holds for the page of os.fstat `status`
// whose text is `page`: null where the copy is for another file, is no copy of ours, or the page
// is not what a killed rewrite from it can have left.
Ref text_to_finish(PyObject* content, PyObject* status, PyObject* page) {
  Ref head = copy_head(status);
  const std::string_view text(PyBytes_AS_STRING(content),
                              static_cast<std::size_t>(PyBytes_GET_SIZE(content)));
  const std::string_view expected(PyBytes_AS_STRING(head.get()),
                                  static_cast<std::size_t>(PyBytes_GET_SIZE(head.get())));
  if (text.substr(0, expected.size()) != expected) return Ref();
  std::size_t at = expected.size();
  std::size_t old_size = 0;
  std::size_t new_size = 0;
  if (!read_number(text, at, ' ', old_size) || !read_number(text, at, '\n', new_size)) return Ref();
  if (text.size() - at != old_size + new_size || old_size > text.size() || new_size > text.size()) {
    return Ref();
  }
  const std::string_view old = text.substr(at, old_size);
  const std::string_view now = text.substr(at + old_size, new_size);
  const std::string_view current(PyBytes_AS_STRING(page),
                                 static_cast<std::size_t>(PyBytes_GET_SIZE(page)));
  if (!could_be_left(current, old, now)) return Ref();
  return capi::own_new(PyBytes_FromStringAndSize(now.data(), static_cast<Py_ssize_t>(now.size())));
}

// --- the page, written in place ------------------------------------------------------------------

// Runs Python code. Writes `data` into the page, open as fd, from its start: its new length
// reserved first, then its bytes, its end, and a sync. A full disk fails before the first byte
// changes. `started` tells whether the page may have changed. `named` names the page in errors.
void write_in_place(PyObject* os, PyObject* fd, PyObject* named, PyObject* data, bool& started) {
  const ModuleState& s = state();
  const Py_ssize_t size = PyBytes_GET_SIZE(data);
  Ref status = os_call(os, s.fstat, fd);
  if (size > long_field(status.get(), s.st_size)) reserve(fd, size, named);
  rewind(os, fd);
  started = true;
  write_all(os, fd, data);
  Ref end = capi::own_new(PyLong_FromSsize_t(size));
  os_call(os, s.ftruncate, fd, end.get());
  os_call(os, s.fsync, fd);
}

}  // namespace

// --- the page, opened ---------------------------------------------------------------------------

PageFile::~PageFile() noexcept(capi::kNoForcedUnwind) {
  if (opened_.fd) capi::call_method_keeping_error(folder_.os(), state().close, opened_.fd.get());
}

void PageFile::close() {
  if (!opened_.fd) return;
  Ref fd = std::move(opened_.fd);
  { const PageLock released = std::move(opened_.lock); }
  os_call(folder_.os(), state().close, fd.get());
}

PyObject* PageFile::rewound() {
  rewind(folder_.os(), opened_.fd.get());
  return opened_.fd.get();
}

namespace {

// Runs Python code. Raises why the page `file_path` cannot be opened as it was found: the error of
// open(file_path, "r"), the plain way's own message; where that finds a file after all, the page
// changed meanwhile, and no other file is read in its place.
[[noreturn]] void raise_not_opened(PyObject* module, PyObject* file_path, PyObject* named) {
  const ModuleState& s = state();
  Ref open = capi::global(module, s.open);
  Ref file = capi::call(open.get(), file_path, s.read_mode);
  capi::call_method(file.get(), s.close);
  raise_changed(named);
}

}  // namespace

PageFile PageFile::open(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  PyObject* os = own_os();
  Ref named = call_unless_os_error(capi::attr(os, s.fspath).get(), file_path);
  if (!named) return PageFile();
  // Only a regular file is ours to open: a fifo or a device gets the plain way's opens alone.
  Ref found = call_unless_os_error(capi::attr(os, s.stat).get(), named.get());
  if (!found || !is_regular(found.get())) return PageFile();
  // The one resolution of the name: the folder that holds the page's file, and its name there.
  Ref path = capi::attr(os, s.path);
  Ref real = resolved_page(os, named.get());
  Ref folder_path = capi::call_method(path.get(), s.dirname, real.get());
  // A name without a folder ("index.html") is in the current one.
  if (capi::check(PyObject_Not(folder_path.get())) == 1) folder_path = capi::attr(os, s.curdir);
  Ref name = capi::call_method(path.get(), s.basename, real.get());
  Folder folder = Folder::open(os, folder_path.get());
  if (!folder) raise_not_opened(module, file_path, named.get());
  OpenedPage opened = open_locked(folder, name.get(), named.get());
  if (!opened.fd) raise_not_opened(module, file_path, named.get());
  return PageFile(std::move(named), std::move(real), std::move(name), std::move(folder),
                  std::move(opened));
}

namespace {

// --- replaced beside, or rewritten in place ------------------------------------------------------

// Runs Python code. Replaces the page by a complete, synced new file with all it had. False, the
// page untouched and the new file gone, where the folder takes no new file (for want of rights or
// room) or the new file could not keep what the page has. Throws PageChanged where the page's name
// no longer names the file read before the replace, and raises where it does not name the file
// written after it: another program changed the folder.
bool replace_beside(PageFile& page, const Folder& folder, OpenedPage& opened, PyObject* name,
                    PyObject* real, PyObject* named, PyObject* data) {
  const ModuleState& s = state();
  PyObject* os = folder.os();
  Beside next = create_beside(folder, name);
  if (!next) return false;
  Ref written;
  Taken taken;
  try {
    if (!fill(os, next, data) || !take_attributes(folder, next.fd(), next.leaf(), opened.fd.get(),
                                                  real, opened.status.get(), taken)) {
      next.abandon();
      return false;
    }
    written = os_call(os, s.fstat, next.fd());
    // Kept open (where the system lets it) until it has replaced the page: its lock tells it is
    // being written.
    if (!kRenamesOpenFiles) {
      next.close();
      page.close_descriptor();
    }
    // What the replace puts aside must be the page that was read, never what another program
    // put under its name meanwhile (a link to a file of its choosing is replaced, never followed).
    Ref before = unless_os_error(folder.lstat(name));
    if (!before || !same_file(before.get(), opened.status.get())) {
      throw PageChanged{Ref::borrow(named)};
    }
    if (!unless_refused({{EXDEV, EBUSY}, kOrFull}, folder.replace(next.leaf(), name))) {
      next.abandon();
      return false;
    }
    next.keep();
    Ref now = unless_os_error(folder.lstat(name));
    if (!now || !same_file(now.get(), written.get())) {
      capi::raise_format(PyExc_OSError,
                         "%R is not the file written for it: another program changed its folder",
                         named);
    }
    if (!keeps_what_it_took(folder, name, written.get(), taken)) {
      capi::raise_format(PyExc_OSError, "%R could not keep its file attributes", named);
    }
  } catch (...) {
    next.abandon();  // here rather than by the unwinding (see capi/unwind.hpp)
    throw;
  }
  next.close();  // after the page is whole and synced: nothing is left to fail
  return true;
}

// Runs Python code. A whole, synced copy of the rewrite from `old` to `data` in `folder`, under the
// name `leaf` that tells the next patch to finish the page `name` from it. None where the folder
// takes none.
Beside keep_copy(const Folder& folder, PyObject* name, PyObject* leaf, PyObject* status,
                 PyObject* old, PyObject* data) {
  PyObject* os = folder.os();
  Ref content = copy_content(status, old, data);
  Beside copy = create_beside(folder, name);
  if (!copy) return copy;
  try {
    if (!keep_to_this_user(folder, copy.fd(), copy.leaf()) || !fill(os, copy, content.get())) {
      copy.abandon();
      return Beside();
    }
    copy.close();
    if (!unless_os_error(folder.replace(copy.leaf(), leaf))) {
      copy.abandon();
      return Beside();
    }
    copy.rename(Ref::borrow(leaf));
  } catch (...) {
    copy.abandon();
    throw;
  }
  return copy;
}

// Runs Python code. Raises the error that opening the page to write gave, where it only reads.
void check_writable(const OpenedPage& opened) {
  if (!opened.write_error) return;
  PyErr_SetRaisedException(Ref::borrow(opened.write_error.get()).release());
  throw capi::PythonError{};
}

}  // namespace

void PageFile::close_descriptor() {
  if (opened_.fd) os_call(folder_.os(), state().close, std::exchange(opened_.fd, Ref()).get());
}

// The page's own descriptor to write through; on Windows, where the replace closed it, opened again
// through the folder, and only where the name still names the file read.
PyObject* PageFile::descriptor() {
  if (opened_.fd) return opened_.fd.get();
  const ModuleState& s = state();
  Ref flags = number(O_RDWR | kNoFollow | kBytes);
  Ref mode = number(0);
  Ref fd = capi::own_new(folder_.open_file(name_.get(), flags.get(), mode.get()));
  Ref status = os_call(folder_.os(), s.fstat, fd.get());
  if (!same_file(status.get(), opened_.status.get())) {
    capi::call_method_keeping_error(folder_.os(), state().close, fd.get());
    raise_changed(named_.get());
  }
  opened_.fd = std::move(fd);
  return opened_.fd.get();
}

void PageFile::finish_from(const Folder& folder, PyObject* leaf) {
  const ModuleState& s = state();
  PyObject* os = folder_.os();
  Ref data;
  Ref flags = number(O_RDONLY | kNoFollow | kNoWait | kBytes);
  Ref mode = number(0);
  Ref fd = unless_os_error(folder.open_file(leaf, flags.get(), mode.get()));
  if (!fd) return;
  try {
    Ref status = os_call(os, s.fstat, fd.get());
    if (is_regular(status.get()) && copy_is_ours(fd.get(), status.get())) {
      Ref content = read_all(os, fd.get());
      Ref page = read_all(os, rewound());
      data = text_to_finish(content.get(), opened_.status.get(), page.get());
    }
  } catch (...) {
    capi::call_method_keeping_error(os, state().close, fd.get());
    throw;
  }
  os_call(os, s.close, fd.get());
  if (data) {
    NamesThePage names_the_page(named_.get());
    check_writable(opened_);
    bool started = false;
    write_in_place(os, descriptor(), named_.get(), data.get(), started);
  }
  remove_if_left_behind(folder, leaf);
}

// Runs Python code. Removes the files that killed patches of the page `name` left in `folder`,
// finishing the page from the copy `mine` there.
void PageFile::tidy(const Folder& folder, PyObject* mine) {
  Ref leaves = unless_os_error(folder.list());
  if (!leaves) return;
  Ref list = capi::own_new(PySequence_List(leaves.get()));
  Ref prefix = capi::own_new(PyUnicode_FromFormat(".%U.", name_.get()));
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
    Ref leaf = Ref::borrow(PyList_GET_ITEM(list.get(), i));
    if (capi::compare(leaf.get(), mine, Py_EQ)) {
      finish_from(folder, leaf.get());
    } else if (is_ours(leaf.get(), prefix.get(), 1, ".copy") ||
               is_ours(leaf.get(), prefix.get(), 2, ".tmp")) {
      remove_if_left_behind(folder, leaf.get());
    }
  }
}

void PageFile::finish_left_behind() {
  Ref beside = copy_leaf(name_.get(), opened_.status.get());
  tidy(folder_, beside.get());
  const Folder kept = copies_folder(folder_.os(), false);
  if (!kept) return;
  Ref leaf = kept_copy_leaf(opened_.status.get());
  tidy(kept, leaf.get());
}

void PageFile::write(PyObject* new_lines, PyObject* encoding) {
  const ModuleState& s = state();
  PyObject* os = folder_.os();
  Ref data = encode_page(new_lines, encoding);
  NamesThePage names_the_page(named_.get());
  // The page itself must admit writing, as open(file_path, "w") needs: a folder that admits a new
  // file is not enough to replace a page that the host has made read-only.
  check_writable(opened_);
  // A second link would keep the old text after a replace.
  Ref links = field(opened_.status.get(), s.st_nlink);
  Ref one = number(1);
  if (capi::compare(links.get(), one.get(), Py_LE) &&
      replace_beside(*this, folder_, opened_, name_.get(), real_.get(), named_.get(), data.get())) {
    return;
  }
  // In place: its inode, owner, links and all stay. A copy of the rewrite stays beside it until
  // the page is synced; where the rewrite fails after the page began to change, the copy stays
  // for the next patch to finish it.
  // The copy stays beside the page where the folder takes one, else in the user's own folder of
  // copies.
  PyObject* fd = descriptor();
  Ref old = read_all(os, rewound());
  PyObject* status = opened_.status.get();
  Ref beside = copy_leaf(name_.get(), status);
  Beside copy = keep_copy(folder_, name_.get(), beside.get(), status, old.get(), data.get());
  const Folder kept = copy ? Folder() : copies_folder(os, true);
  Ref kept_leaf = kept ? kept_copy_leaf(status) : Ref();
  Beside kept_copy =
      kept ? keep_copy(kept, name_.get(), kept_leaf.get(), status, old.get(), data.get())
           : Beside();
  bool started = false;
  try {
    write_in_place(os, fd, named_.get(), data.get(), started);
  } catch (...) {
    if (!started) {
      copy.abandon();
      kept_copy.abandon();
    }
    copy.keep();
    kept_copy.keep();
    throw;
  }
  copy.abandon();
  kept_copy.abandon();
}

bool rewrites_safely(PyObject* module, PyObject* file_path) {
  const ModuleState& s = state();
  if (!PyUnicode_Check(file_path) && !PyBytes_Check(file_path) &&
      !PyObject_HasAttr(reinterpret_cast<PyObject*>(Py_TYPE(file_path)), s.dunder_fspath)) {
    return false;  // a file descriptor, or what the host's `open` alone knows
  }
  return opens_with_the_built_in(module);
}

bool opens_with_the_built_in(PyObject* module) {
  const ModuleState& s = state();
  Ref open = capi::global(module, s.open);
  Ref io = capi::own_new(PyImport_Import(s.io));
  Ref builtin = capi::attr(io.get(), s.open);
  return open.get() == builtin.get();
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

}  // namespace registration
