// registration/files_posix.cpp: the page's file on POSIX systems: descriptors as the system has
// them, flock to mark a file being written, the owner and permission bits of a folder and a copy,
// and a new page given the page's owner, bits and extended attributes through its descriptor.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "registration/files.hpp"
#include "registration/oscall.hpp"

namespace registration {

using capi::Ref;

const int kNoFollow = O_NOFOLLOW;
const int kBytes = O_CLOEXEC;
const bool kRenamesOpenFiles = true;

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

bool folder_is_ours(PyObject* os, PyObject* folder) {
  const ModuleState& s = state();
  Ref status = call_unless_os_error(capi::attr(os, s.stat).get(), folder);
  if (!status) return false;
  const long owner = long_field(status.get(), s.st_uid);
  const long mode = long_field(status.get(), s.st_mode);
  return (owner == 0 || owner == static_cast<long>(geteuid())) && (mode & 022) == 0;
}

bool copy_is_ours(PyObject* status) {
  return long_field(status, state().st_uid) == static_cast<long>(geteuid());
}

namespace {

// Runs Python code. The extended attributes of the file `path` (ACLs and security labels among
// them), or of the file open as fd: a list of names, empty where the file system keeps none.
Ref attribute_names(PyObject* os, PyObject* of) {
  Ref listxattr = Ref::steal(PyObject_GetAttr(os, state().listxattr));
  if (!listxattr) {  // a system without them
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw capi::PythonError{};
    PyErr_Clear();
    return capi::own_new(PyList_New(0));
  }
  Ref names = call_unless_refused({{ENOTSUP, EOPNOTSUPP}}, listxattr.get(), of);
  if (names) return names;
  return capi::own_new(PyList_New(0));
}

// Runs Python code. The names of the extended attributes of `of` (a path or a descriptor), sorted.
Ref sorted_names(PyObject* os, PyObject* of) {
  Ref names = capi::own_new(PySequence_List(attribute_names(os, of).get()));
  capi::check(PyList_Sort(names.get()));
  return names;
}

// Runs Python code. Gives the new file, open as fd, the extended attributes of the page and no
// others. False where it cannot have them all.
bool take_extended_attributes(PyObject* os, PyObject* fd, PyObject* page) {
  const ModuleState& s = state();
  Ref wanted = capi::own_new(PySequence_List(attribute_names(os, page).get()));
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
        call_unless_refused(cannot, capi::attr(os, s.getxattr).get(), page, attribute.get());
    if (!value) return false;
    Ref zero = number(0);
    if (!call_unless_refused(cannot, capi::attr(os, s.setxattr).get(), fd, attribute.get(),
                             value.get(), zero.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace

// All through the new file's descriptor: a name swapped in the folder meanwhile changes nothing
// else.
bool take_attributes(PyObject* os, PyObject* fd, PyObject*, PyObject* real, PyObject* wanted) {
  const ModuleState& s = state();
  Ref mask = number(07777);
  auto permissions = [&](PyObject* status) {
    return capi::own_new(PyNumber_And(field(status, s.st_mode).get(), mask.get()));
  };
  // Bits and attributes while the file is still ours to change, then the owner, whose change may
  // drop set-id bits and file capabilities.
  Ref mode = permissions(wanted);
  Ref fchmod = capi::attr(os, s.fchmod);
  if (!call_unless_refused({}, fchmod.get(), fd, mode.get())) return false;
  if (!take_extended_attributes(os, fd, real)) return false;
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
         capi::compare(sorted_names(os, fd).get(), sorted_names(os, real).get(), Py_EQ);
}

}  // namespace registration
