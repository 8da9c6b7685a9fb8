// registration/files_windows.cpp: the page's file on Windows: HANDLEs behind the C runtime's
// descriptors, and a new page given the page's attributes, owner and DACL. A file that a running
// process holds open cannot be removed here, which marks a new file as being written.
#include <fcntl.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cerrno>
#include <cstring>

#include "registration/files.hpp"
#include "registration/oscall.hpp"
#include "registration/wide.hpp"

namespace registration {

using capi::Ref;

const int kNoFollow = 0;
const int kBytes = O_BINARY | O_NOINHERIT;
const int kNoWait = 0;
const bool kRenamesOpenFiles = false;

namespace {

// Runs Python code. os.path.join(folder, leaf)
Ref joined(const Folder& folder, PyObject* leaf) {
  const ModuleState& s = state();
  Ref path = capi::attr(folder.os(), s.path);
  return capi::call_method(path.get(), s.join, folder.path(), leaf);
}

// Runs Python code. os.<name>(os.path.join(folder, leaf), args...): a new reference, or null with
// the error set.
template <class... A>
PyObject* call_on(const Folder& folder, PyObject* name, PyObject* leaf, A... args) {
  try {
    Ref fn = capi::attr(folder.os(), name);
    Ref path = joined(folder, leaf);
    return capi::call_or_null(fn.get(), path.get(), args...);
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

}  // namespace

Folder::~Folder() noexcept(capi::kNoForcedUnwind) = default;

// Windows names the folder's files by path: an open folder would keep it from being renamed.
Folder Folder::open(PyObject* os, PyObject* path) {
  return Folder(Ref::borrow(os), Ref::borrow(path), Ref());
}

Folder Folder::open_in(const Folder& parent, PyObject* leaf, Ref& status) {
  Ref path = capi::attr(parent.os(), state().path);
  Ref joined_path = capi::call_method(path.get(), state().join, parent.path(), leaf);
  status = unless_os_error(
      capi::call_or_null(capi::attr(parent.os(), state().lstat).get(), joined_path.get()));
  if (!status) return Folder();
  return Folder(Ref::borrow(parent.os()), std::move(joined_path), Ref());
}

// A copy stays beside the page here.
Folder copies_folder(PyObject*, bool) { return Folder(); }

PyObject* Folder::open_file(PyObject* leaf, PyObject* flags, PyObject* mode) const {
  return call_on(*this, state().open, leaf, flags, mode);
}

PyObject* Folder::replace(PyObject* from, PyObject* to) const {
  try {
    Ref fn = capi::attr(os(), state().replace);
    Ref source = joined(*this, from);
    Ref target = joined(*this, to);
    return capi::call_or_null(fn.get(), source.get(), target.get());
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

PyObject* Folder::lstat(PyObject* leaf) const { return call_on(*this, state().lstat, leaf); }

PyObject* Folder::remove(PyObject* leaf) const { return call_on(*this, state().remove, leaf); }

PyObject* Folder::list() const {
  try {
    return capi::call_or_null(capi::attr(os(), state().listdir).get(), path());
  } catch (const capi::PythonError&) {
    return nullptr;
  }
}

// Ours may be another C runtime than the interpreter's, with descriptors of its own (msvcrt.dll
// under mingw), so only the interpreter's own msvcrt.get_osfhandle can say.
std::intptr_t native_file(PyObject* fd) {
  const ModuleState& s = state();
  Ref msvcrt = capi::own_new(PyImport_Import(s.msvcrt));
  Ref handle = capi::call(capi::attr(msvcrt.get(), s.get_osfhandle).get(), fd);
  void* value = PyLong_AsVoidPtr(handle.get());
  if (!value && PyErr_Occurred()) throw capi::PythonError{};
  return reinterpret_cast<std::intptr_t>(value);
}

int reserve_blocks(std::intptr_t file, long long size) noexcept {
  FILE_ALLOCATION_INFO info{};
  info.AllocationSize.QuadPart = size;
  const HANDLE handle = reinterpret_cast<HANDLE>(file);
  if (SetFileInformationByHandle(handle, FileAllocationInfo, &info, sizeof info)) return 0;
  const DWORD error = GetLastError();
  return error == ERROR_DISK_FULL || error == ERROR_HANDLE_DISK_FULL ? ENOSPC : EINVAL;
}

// Its writer's open descriptor keeps it: a file that a running process holds open cannot be
// removed here.
bool mark_being_written(PyObject*) { return true; }

void remove_if_left_behind(const Folder& folder, PyObject* leaf) {
  Ref status = unless_os_error(folder.lstat(leaf));
  if (!status || !is_regular(status.get())) return;
  unless_os_error(folder.remove(leaf));  // refused while its writer has it
}

// Whoever may write the folder.
bool copy_is_ours(PyObject*, PyObject*) { return true; }

namespace {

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

}  // namespace

// The page's attributes, owner and DACL, which its descriptor cannot reach, through the new file's
// path: no one can rename it while it is open.
bool take_attributes(const Folder& folder, PyObject* fd, PyObject* leaf, PyObject*, PyObject* real,
                     PyObject*) {
  const HANDLE file = reinterpret_cast<HANDLE>(native_file(fd));
  const WidePath made(joined(folder, leaf).get());
  const WidePath page(real);
  bool taken = false;
  Py_BEGIN_ALLOW_THREADS
    taken = file != INVALID_HANDLE_VALUE && take_file_attributes(file, made.get(), page.get()) &&
            take_security(made.get(), page.get());
  Py_END_ALLOW_THREADS
  return taken;
}

}  // namespace registration
