// registration/files_posix.cpp: the page's file on POSIX systems: its folder as a descriptor that
// every later step names its files through, flock to mark a file being written, a copy's owner and
// bits, and a new page given the page's owner, bits, extended attributes and inode flags through
// the two files' descriptors.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <initializer_list>

#include "registration/files.hpp"
#include "registration/oscall.hpp"

namespace registration {

using capi::Ref;

const int kNoFollow = O_NOFOLLOW;
const int kBytes = O_CLOEXEC;
const int kNoWait = O_NONBLOCK;
const bool kRenamesOpenFiles = true;

namespace {

// A tuple of keyword names for a call.
Ref keywords(PyObject* name) { return capi::own_new(PyTuple_Pack(1, name)); }
Ref keywords(PyObject* a, PyObject* b) { return capi::own_new(PyTuple_Pack(2, a, b)); }

}  // namespace

Folder::~Folder() noexcept(capi::kNoForcedUnwind) {
  if (fd_) capi::call_method_keeping_error(os_.get(), state().close, fd_.get());
}

Folder Folder::open(PyObject* os, PyObject* path) {
  // A descriptor that names the folder without reading it, where the system has one: a folder
  // that we may pass through but not list is still the page's.
#ifdef O_PATH
  constexpr int kFolder = O_PATH | O_DIRECTORY | O_CLOEXEC;
#else
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
#endif
  Ref flags = number(kFolder);
  Ref fd = call_unless_os_error(capi::attr(os, state().open).get(), path, flags.get());
  if (!fd) return Folder();
  return Folder(Ref::borrow(os), Ref::borrow(path), std::move(fd));
}

Folder Folder::open_in(const Folder& parent, PyObject* leaf, Ref& status) {
  const ModuleState& s = state();
  PyObject* os = parent.os();
#ifdef O_PATH
  constexpr int kFolder = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#else
  constexpr int kFolder = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
#endif
  Ref flags = number(kFolder);
  Ref mode = number(0);
  Ref fd = unless_os_error(parent.open_file(leaf, flags.get(), mode.get()));
  if (!fd) return Folder();
  Folder folder(Ref::borrow(os), Ref(), std::move(fd));
  status = unless_os_error(capi::call_or_null(capi::attr(os, s.fstat).get(), folder.fd_.get()));
  if (!status) return Folder();
  Ref path = capi::attr(os, s.path);
  folder.path_ = capi::call_method(path.get(), s.join, parent.path(), leaf);
  return folder;
}

Folder copies_folder(PyObject* os, bool make) {
  const ModuleState& s = state();
  Ref path = capi::attr(os, s.path);
  Ref environment = capi::attr(os, s.environ_);
  Ref variable = capi::own_new(PyUnicode_FromString("XDG_CACHE_HOME"));
  Ref chosen = capi::call_method(environment.get(), s.get, variable.get());
  Ref base;
  if (PyUnicode_Check(chosen.get()) &&
      capi::truthy(capi::call_method(path.get(), s.isabs, chosen.get()).get())) {
    base = std::move(chosen);
  } else {
    Ref home = capi::own_new(PyUnicode_FromString("~"));
    Ref expanded = capi::call_method(path.get(), s.expanduser, home.get());
    if (capi::compare(expanded.get(), home.get(), Py_EQ)) return Folder();  // no home
    Ref cache = capi::own_new(PyUnicode_FromString(".cache"));
    base = capi::call_method(path.get(), s.join, expanded.get(), cache.get());
  }
  Ref private_mode = number(0700);
  if (make) {
    Ref makedirs = capi::attr(os, s.makedirs);
    Ref names = capi::own_new(PyTuple_Pack(1, s.exist_ok));
    if (!unless_os_error(call_with_keywords_or_null(makedirs.get(), names.get(), base.get(),
                                                    private_mode.get(), Py_True))) {
      return Folder();
    }
  }
  const Folder parent = Folder::open(os, base.get());
  if (!parent) return Folder();
  Ref leaf = capi::own_new(PyUnicode_FromString("Tall_Heron"));
  if (make) {
    Ref mkdir = capi::attr(os, s.mkdir);
    Ref names = capi::own_new(PyTuple_Pack(1, s.dir_fd));
    PyObject* made = call_with_keywords_or_null(mkdir.get(), names.get(), leaf.get(),
                                                private_mode.get(), parent.fd_.get());
    if (!made && PyErr_ExceptionMatches(PyExc_FileExistsError)) {
      PyErr_Clear();
    } else {
      unless_os_error(made);
    }
  }
  Ref status;
  Folder folder = Folder::open_in(parent, leaf.get(), status);
  if (!folder) return Folder();
  // Only a folder that no one else may put a file in or change: a copy there is one of ours.
  const bool ours = long_field(status.get(), s.st_uid) == static_cast<long>(geteuid()) &&
                    (long_field(status.get(), s.st_mode) & 022) == 0;
  if (!ours) return Folder();
  return folder;
}

PyObject* Folder::open_file(PyObject* leaf, PyObject* flags, PyObject* mode) const {
  const ModuleState& s = state();
  try {
    Ref open = capi::attr(os_.get(), s.open);
    Ref names = keywords(s.dir_fd);
    return call_with_keywords_or_null(open.get(), names.get(), leaf, flags, mode, fd_.get());
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

PyObject* Folder::replace(PyObject* from, PyObject* to) const {
  const ModuleState& s = state();
  try {
    Ref replace = capi::attr(os_.get(), s.replace);
    Ref names = keywords(s.src_dir_fd, s.dst_dir_fd);
    return call_with_keywords_or_null(replace.get(), names.get(), from, to, fd_.get(), fd_.get());
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

PyObject* Folder::lstat(PyObject* leaf) const {
  const ModuleState& s = state();
  try {
    Ref stat = capi::attr(os_.get(), s.stat);
    Ref names = keywords(s.dir_fd, s.follow_symlinks);
    return call_with_keywords_or_null(stat.get(), names.get(), leaf, fd_.get(), Py_False);
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

PyObject* Folder::remove(PyObject* leaf) const {
  const ModuleState& s = state();
  try {
    Ref remove = capi::attr(os_.get(), s.remove);
    Ref names = keywords(s.dir_fd);
    return call_with_keywords_or_null(remove.get(), names.get(), leaf, fd_.get());
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

// Through a descriptor of its own that reads the folder, opened through ours.
PyObject* Folder::list() const {
  const ModuleState& s = state();
  try {
    Ref here = capi::own_new(PyUnicode_FromString("."));
    Ref flags = number(O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    Ref mode = number(0);
    Ref fd = capi::own_new(open_file(here.get(), flags.get(), mode.get()));
    PyObject* names = capi::call_or_null(capi::attr(os_.get(), s.listdir).get(), fd.get());
    if (!names) {
      capi::call_method_keeping_error(os_.get(), state().close, fd.get());
      return nullptr;
    }
    Ref listed = Ref::steal(names);
    os_call(os_.get(), s.close, fd.get());
    return listed.release();
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

// Every link on the way resolved: a ".." after a link names the link's target's parent.
Ref resolved_page(PyObject* os, PyObject* named) {
  const ModuleState& s = state();
  Ref path = capi::attr(os, s.path);
  Ref resolved = unless_os_error(capi::call_method_or_null(path.get(), s.realpath, named));
  return os_call(os, s.fsdecode, resolved ? resolved.get() : named);
}

std::intptr_t native_file(PyObject* fd) {
  const long value = PyLong_AsLong(fd);
  if (value == -1 && PyErr_Occurred()) throw capi::PythonError{};
  return value;
}

int reserve_blocks(std::intptr_t file, long long size) noexcept {
  const int fd = static_cast<int>(file);
#if defined(__linux__)
  if (fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, size) == 0) return 0;
  if (errno != EOPNOTSUPP && errno != ENOSYS) return errno;
  return posix_fallocate(fd, 0, size);
#elif defined(__APPLE__)
  (void)fd;
  (void)size;
  return 0;  // nothing to reserve with
#else
  return posix_fallocate(fd, 0, size);
#endif
}

// The writer holds a lock on its file, which ends with the process. A file system without these
// locks goes on unlocked.
bool mark_being_written(PyObject* fd_number) {
  const int fd = static_cast<int>(native_file(fd_number));
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) return errno != EWOULDBLOCK;
  struct stat status;
  return !(fstat(fd, &status) == 0 && status.st_nlink == 0);
}

void remove_if_left_behind(const Folder& folder, PyObject* leaf) {
  const ModuleState& s = state();
  Ref flags = number(O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  Ref mode = number(0);
  Ref fd = unless_os_error(folder.open_file(leaf, flags.get(), mode.get()));
  if (!fd) return;  // gone, or a link
  const int native = static_cast<int>(native_file(fd.get()));
  struct stat opened;
  // While we hold its lock: a writer that takes it next finds its file gone.
  if (fstat(native, &opened) == 0 && S_ISREG(opened.st_mode) &&
      flock(native, LOCK_EX | LOCK_NB) == 0) {
    Ref named = unless_os_error(folder.lstat(leaf));
    Ref status =
        unless_os_error(capi::call_or_null(capi::attr(folder.os(), s.fstat).get(), fd.get()));
    if (named && status && same_file(named.get(), status.get())) {
      unless_os_error(folder.remove(leaf));
    }
  }
  os_call(folder.os(), s.close, fd.get());
}

// Made 0600, which a umask can only narrow.
bool keep_to_this_user(const Folder&, PyObject*, PyObject*) { return true; }

bool copy_is_ours(PyObject* fd, PyObject* status) {
  const ModuleState& s = state();
  const bool only_ours = long_field(status, s.st_uid) == static_cast<long>(geteuid()) &&
                         long_field(status, s.st_nlink) == 1 &&
                         (long_field(status, s.st_mode) & 022) == 0;
  return only_ours && mark_being_written(fd);
}

namespace {

// Runs Python code. The extended attributes of the file open as fd (ACLs and security labels among
// them): a list of names, empty where the file system keeps none.
Ref attribute_names(PyObject* os, PyObject* fd) {
  Ref listxattr = Ref::steal(PyObject_GetAttr(os, state().listxattr));
  if (!listxattr) {  // a system without them
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PythonError{};
    PyErr_Clear();
    return capi::own_new(PyList_New(0));
  }
  Ref names = call_unless_refused({{ENOTSUP, EOPNOTSUPP}}, listxattr.get(), fd);
  if (names) return names;
  return capi::own_new(PyList_New(0));
}

// Runs Python code. The names of the extended attributes of the file open as fd, sorted.
Ref sorted_names(PyObject* os, PyObject* fd) {
  Ref names = capi::own_new(PySequence_List(attribute_names(os, fd).get()));
  capi::check(PyList_Sort(names.get()));
  return names;
}

// Runs Python code. Gives the new file, open as fd, the extended attributes of the page, open as
// page_fd, and no others. False where it cannot have them all.
bool take_extended_attributes(PyObject* os, PyObject* fd, PyObject* page_fd) {
  const ModuleState& s = state();
  Ref wanted = capi::own_new(PySequence_List(attribute_names(os, page_fd).get()));
  Ref present = capi::own_new(PySequence_List(attribute_names(os, fd).get()));
  const Refusals cannot{{ENOTSUP, EOPNOTSUPP, E2BIG, ERANGE}, kOrFull};
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(present.get()); ++i) {
    Ref attribute = Ref::borrow(PyList_GET_ITEM(present.get(), i));
    if (capi::check(PySequence_Contains(wanted.get(), attribute.get()))) continue;
    // Given to a new file by the folder (a default ACL, a label), not had by the page.
    if (!call_unless_refused(cannot, capi::attr(os, s.removexattr).get(), fd, attribute.get())) {
      return false;
    }
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(wanted.get()); ++i) {
    Ref attribute = Ref::borrow(PyList_GET_ITEM(wanted.get(), i));
    Ref value =
        call_unless_refused(cannot, capi::attr(os, s.getxattr).get(), page_fd, attribute.get());
    if (!value) return false;
    Ref zero = number(0);
    if (!call_unless_refused(cannot, capi::attr(os, s.setxattr).get(), fd, attribute.get(),
                             value.get(), zero.get())) {
      return false;
    }
  }
  return true;
}

// Runs no Python code. Gives the new file `made` the inode flags of the page `page` (chattr's: no
// dump, no atime, synchronous and the like) that a file's owner may set. False where it cannot
// have them; true where the file system keeps none.
bool take_inode_flags(int made, int page) noexcept {
#ifdef FS_IOC_GETFLAGS
  // What `open(path, "w")` would keep by writing the same inode. Immutable and append-only pages
  // never get here: they cannot be opened to write.
  constexpr int kCarried = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL | FS_NODUMP_FL |
                           FS_NOATIME_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                           FS_PROJINHERIT_FL;
  int wanted = 0;
  if (ioctl(page, FS_IOC_GETFLAGS, &wanted) != 0) return true;  // none kept here
  int has = 0;
  if (ioctl(made, FS_IOC_GETFLAGS, &has) != 0) return (wanted & kCarried) == 0;
  if ((has & kCarried) == (wanted & kCarried)) return true;
  int set = (has & ~kCarried) | (wanted & kCarried);
  if (ioctl(made, FS_IOC_SETFLAGS, &set) != 0 || ioctl(made, FS_IOC_GETFLAGS, &has) != 0) {
    return false;
  }
  return (has & kCarried) == (wanted & kCarried);
#else
  (void)made;
  (void)page;
  return true;
#endif
}

}  // namespace

// All through the two files' descriptors: a name swapped in the folder meanwhile changes nothing
// else.
bool take_attributes(const Folder& folder, PyObject* fd, PyObject*, PyObject* page_fd, PyObject*,
                     PyObject* wanted, Taken&) {
  const ModuleState& s = state();
  PyObject* os = folder.os();
  Ref mask = number(07777);
  auto permissions = [&](PyObject* status) {
    return capi::own_new(PyNumber_And(field(status, s.st_mode).get(), mask.get()));
  };
  // Bits, attributes and flags while the file is still ours to change, then the owner, whose
  // change may drop set-id bits and file capabilities.
  Ref mode = permissions(wanted);
  Ref fchmod = capi::attr(os, s.fchmod);
  if (!call_unless_refused({}, fchmod.get(), fd, mode.get())) return false;
  if (!take_extended_attributes(os, fd, page_fd)) return false;
  const int made = static_cast<int>(native_file(fd));
  const int page = static_cast<int>(native_file(page_fd));
  if (!take_inode_flags(made, page)) return false;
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
         capi::compare(sorted_names(os, fd).get(), sorted_names(os, page_fd).get(), Py_EQ);
}

// A rename carries the file as it is.
bool keeps_what_it_took(const Folder&, PyObject*, PyObject*, const Taken&) { return true; }

}  // namespace registration
