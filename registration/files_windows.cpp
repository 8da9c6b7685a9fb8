// registration/files_windows.cpp: the page's file on Windows: HANDLEs behind the C runtime's
// descriptors, a kept copy that only this user can have written (its owner and DACL), and a new
// page given the page's attributes, owner and DACL. A file that a running process holds open cannot
// be removed here, which marks a new file as being written.
#include <fcntl.h>
#include <windows.h>
// After windows.h, which it needs.
#include <aclapi.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <initializer_list>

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

namespace {

// The interpreter's own way from a descriptor to its HANDLE, in the DLL that holds the interpreter
// (the one that holds PyLong_Type): ours may be another C runtime than the interpreter's, with
// descriptors of its own (msvcrt.dll under mingw). It asks the interpreter's C runtime with that
// runtime's invalid parameter handler quiet, so a descriptor not open is INVALID_HANDLE_VALUE
// rather than the end of the process; and it imports no module (msvcrt) into the host. Null where
// the interpreter has none.
using DescriptorToHandle = void* (*)(int);

DescriptorToHandle interpreter_s_handles() noexcept {
  HMODULE python = nullptr;
  if (!GetModuleHandleExW(
          GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
          reinterpret_cast<LPCWSTR>(&PyLong_Type), &python)) {
    return nullptr;
  }
  const FARPROC found = GetProcAddress(python, "_Py_get_osfhandle_noraise");
  // Through the generic function type, which converts to any other without a warning.
  return found ? reinterpret_cast<DescriptorToHandle>(reinterpret_cast<void (*)()>(found))
               : nullptr;
}

}  // namespace

std::intptr_t native_file(PyObject* fd) {
  const long number = PyLong_AsLong(fd);
  if (number == -1 && PyErr_Occurred()) throw capi::PythonError{};
  const DescriptorToHandle to_handle = interpreter_s_handles();
  if (!to_handle) capi::raise(PyExc_SystemError, "the interpreter gives no file's HANDLE");
  if (number < 0 || number > INT_MAX) return reinterpret_cast<std::intptr_t>(INVALID_HANDLE_VALUE);
  return reinterpret_cast<std::intptr_t>(to_handle(static_cast<int>(number)));
}

// Resolved only where the page's own name is a link: Windows takes a ".." in a path by its text,
// so that the folder of the name is the page's otherwise.
Ref resolved_page(PyObject* os, PyObject* named) {
  const ModuleState& s = state();
  Ref status = call_unless_os_error(capi::attr(os, s.lstat).get(), named);
  const bool link = status && (long_field(status.get(), s.st_mode) & 0170000) == 0120000;
  Ref resolved;
  if (link) {
    Ref path = capi::attr(os, s.path);
    resolved = unless_os_error(capi::call_method_or_null(path.get(), s.realpath, named));
  }
  return os_call(os, s.fsdecode, resolved ? resolved.get() : named);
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

constexpr SECURITY_INFORMATION kOwnerAndDacl =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// A HANDLE of the descriptor fd (see native_file), INVALID_HANDLE_VALUE where it has none.
HANDLE handle_of(PyObject* fd) { return reinterpret_cast<HANDLE>(native_file(fd)); }

// --- a copy that only this user can have written ---------------------------------------------

// The rights over a file's content, and over who may change it.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// The user this thread runs as, and the owner that its new files get, from its token.
class ThisUser {
 public:
  // Runs no Python code. Empty (no SIDs) where the token cannot be read.
  ThisUser() noexcept {
    HANDLE token = nullptr;
    if (!OpenThreadToken(GetCurrentThread(), TOKEN_QUERY, TRUE, &token) &&
        !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
      return;
    }
    DWORD size = 0;
    if (!GetTokenInformation(token, TokenUser, user_, sizeof user_, &size) ||
        !GetTokenInformation(token, TokenOwner, owner_, sizeof owner_, &size)) {
      user_sid_ = nullptr;
    } else {
      user_sid_ = reinterpret_cast<const TOKEN_USER*>(user_)->User.Sid;
      owner_sid_ = reinterpret_cast<const TOKEN_OWNER*>(owner_)->Owner;
    }
    CloseHandle(token);
  }
  ThisUser(const ThisUser&) = delete;
  ThisUser& operator=(const ThisUser&) = delete;

  explicit operator bool() const noexcept { return user_sid_ && owner_sid_; }
  // Whether `sid` is this user, or the owner its new files get (Administrators, for an elevated
  // administrator).
  bool is(PSID sid) const noexcept { return EqualSid(sid, user_sid_) || EqualSid(sid, owner_sid_); }
  PSID user() const noexcept { return user_sid_; }

 private:
  alignas(TOKEN_USER) unsigned char user_[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  alignas(TOKEN_OWNER) unsigned char owner_[sizeof(TOKEN_OWNER) + SECURITY_MAX_SID_SIZE];
  PSID user_sid_ = nullptr;
  PSID owner_sid_ = nullptr;
};

// Runs no Python code. Whether `sid` is the system's own account or its administrators, who may
// write any file, as root may on POSIX systems.
bool is_the_system(PSID sid) noexcept {
  for (const WELL_KNOWN_SID_TYPE type : {WinLocalSystemSid, WinBuiltinAdministratorsSid}) {
    alignas(SID) unsigned char known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    if (CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known)) return true;
  }
  return false;
}

// Runs no Python code. Whether the file open as `file` is owned by this user and no one but this
// user and the system may change its content: each entry of its DACL that allows a right over the
// content (or over who may change it) is for one of them. A null DACL, which allows everyone
// everything, and an allowing entry of a kind not known here, are someone else's.
bool written_by_this_user_alone(HANDLE file) noexcept {
  const ThisUser me;
  if (!me) return false;
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory descriptor;
  if (GetSecurityInfo(file, SE_FILE_OBJECT, kOwnerAndDacl, &owner, nullptr, &dacl, nullptr,
                      descriptor.out()) != ERROR_SUCCESS) {
    return false;
  }
  if (!owner || !me.is(owner) || !dacl) return false;
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* entry = nullptr;
    if (!GetAce(dacl, i, &entry)) return false;
    const auto* header = static_cast<const ACE_HEADER*>(entry);
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;  // for what the folder makes
    switch (header->AceType) {
      case ACCESS_DENIED_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_ACE_TYPE:
      case ACCESS_DENIED_OBJECT_ACE_TYPE:
      case ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE:
        continue;
      case ACCESS_ALLOWED_ACE_TYPE:
      case ACCESS_ALLOWED_CALLBACK_ACE_TYPE: {
        // The callback entry begins as the plain one does.
        const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(entry);
        if ((allowed->Mask & kWriteRights) == 0) continue;
        const PSID sid = const_cast<DWORD*>(&allowed->SidStart);
        if (!me.is(sid) && !is_the_system(sid)) return false;
        continue;
      }
      default:
        return false;
    }
  }
  return true;
}

// Runs no Python code. Gives the file `made` a DACL of its own, shielded from its folder's, that
// lets this user and the system alone at it. True where it has it.
bool keep_to_this_user(const wchar_t* made) noexcept {
  const ThisUser me;
  if (!me) return false;
  alignas(SID) unsigned char system[SECURITY_MAX_SID_SIZE];
  alignas(SID) unsigned char administrators[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system;
  DWORD administrators_size = sizeof administrators;
  if (!CreateWellKnownSid(WinLocalSystemSid, nullptr, system, &system_size) ||
      !CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators,
                          &administrators_size)) {
    return false;
  }
  const PSID sids[] = {me.user(), system, administrators};
  DWORD size = sizeof(ACL);
  for (const PSID sid : sids)
    size += sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD) + GetLengthSid(sid);
  alignas(ACL) unsigned char
      room[sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) + SECURITY_MAX_SID_SIZE)];
  auto* dacl = reinterpret_cast<PACL>(room);
  if (size > sizeof room || !InitializeAcl(dacl, size, ACL_REVISION)) return false;
  for (const PSID sid : sids) {
    if (!AddAccessAllowedAce(dacl, ACL_REVISION, FILE_ALL_ACCESS, sid)) return false;
  }
  // The function takes a path it does not change.
  return SetNamedSecurityInfoW(const_cast<wchar_t*>(made), SE_FILE_OBJECT,
                               DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
}

}  // namespace

// By its path, as setting a DACL needs a right that its descriptor lacks: while that descriptor
// is open on it (without delete sharing, as every descriptor of the C runtime), no one can rename
// it.
bool keep_to_this_user(const Folder& folder, PyObject*, PyObject* leaf) {
  const WidePath made(joined(folder, leaf).get());
  bool kept = false;
  Py_BEGIN_ALLOW_THREADS
    kept = keep_to_this_user(made.get());
  Py_END_ALLOW_THREADS
  return kept;
}

// Through the copy's own handle: its owner and its DACL, as Windows checks who may write it.
bool copy_is_ours(PyObject* fd, PyObject* status) {
  if (long_field(status, state().st_nlink) != 1) return false;
  const HANDLE file = handle_of(fd);
  bool ours = false;
  Py_BEGIN_ALLOW_THREADS
    ours = file != INVALID_HANDLE_VALUE && written_by_this_user_alone(file);
  Py_END_ALLOW_THREADS
  return ours;
}

namespace {

// --- a new page with all the page has ----------------------------------------------------------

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

// Runs no Python code. Gives the new file `made` the DACL of the page, open as `page`: its own
// entries, shielded from the folder's as the page's are, or else with the folder's inherited ones,
// which the page has from the same folder. True only where the new file then has the page's owner
// and its DACL, entry for entry. The new file is named here by its path (setting a DACL needs a
// right that its descriptor lacks): while that descriptor is open on it (without delete sharing,
// as every descriptor of the C runtime), no one can rename it.
bool take_security(HANDLE page, const wchar_t* made) noexcept {
  PSID owner = nullptr;
  PACL dacl = nullptr;
  LocalMemory wanted;
  if (GetSecurityInfo(page, SE_FILE_OBJECT, kOwnerAndDacl, &owner, nullptr, &dacl, nullptr,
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
// read-only one never reaches here); those that it cannot take, which it must have already; and
// those that no new file gets, where the page is rewritten in place: NTFS compression.
constexpr DWORD kTakenAttributes =
    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;
constexpr DWORD kHadAttributes = FILE_ATTRIBUTE_ENCRYPTED;
constexpr DWORD kInPlaceAttributes = FILE_ATTRIBUTE_COMPRESSED;
constexpr DWORD kKeptAttributes = kTakenAttributes | kHadAttributes;

// Runs no Python code. Whether the file open as `file` has a stream beside its data, which a new
// file would not carry: an alternate data stream, such as the Zone.Identifier from which a browser
// takes the page's security zone. False where the file system lists no streams (FAT).
bool has_other_streams(HANDLE file) noexcept {
  alignas(FILE_STREAM_INFO) unsigned char streams[4096];
  if (!GetFileInformationByHandleEx(file, FileStreamInfo, streams, sizeof streams)) {
    switch (GetLastError()) {
      case ERROR_HANDLE_EOF:
      case ERROR_INVALID_PARAMETER:
      case ERROR_INVALID_FUNCTION:
      case ERROR_NOT_SUPPORTED:
      case ERROR_CALL_NOT_IMPLEMENTED:
        return false;
      default:
        return true;  // more than the room holds (ERROR_MORE_DATA), or unknown: kept in place
    }
  }
  static constexpr wchar_t kData[] = L"::$DATA";
  for (std::size_t at = 0;;) {
    const auto* stream = reinterpret_cast<const FILE_STREAM_INFO*>(streams + at);
    const std::size_t name = offsetof(FILE_STREAM_INFO, StreamName);
    if (at + name + stream->StreamNameLength > sizeof streams) return true;
    if (stream->StreamNameLength != sizeof kData - sizeof(wchar_t) ||
        std::memcmp(stream->StreamName, kData, stream->StreamNameLength) != 0) {
      return true;
    }
    if (stream->NextEntryOffset == 0) return false;
    at += stream->NextEntryOffset;
    if (at >= sizeof streams) return true;
  }
}

// Runs no Python code. Gives the new file `made`, open as `file`, the attributes of the page, open
// as `page`, that it takes (kTakenAttributes), setting them whatever it reads first: wine reads a
// file whose name starts with a dot as hidden, whatever the file holds, and what it holds is what
// the page's name shows once replaced. `given` gets what it was given. True only where it then has
// them, and those of kHadAttributes as the page has them (a page kept encrypted is never replaced
// by a plain file), but for the hidden one, which keeps_what_it_took checks once the new file has
// the page's name. False for a page that only stays compressed in place.
bool take_file_attributes(HANDLE file, const wchar_t* made, HANDLE page, DWORD& given) noexcept {
  FILE_BASIC_INFO wanted;
  WIN32_FILE_ATTRIBUTE_DATA has;
  if (!GetFileInformationByHandleEx(page, FileBasicInfo, &wanted, sizeof wanted) ||
      (wanted.FileAttributes & kInPlaceAttributes) != 0 ||
      !GetFileAttributesExW(made, GetFileExInfoStandard, &has)) {
    return false;
  }
  FILE_BASIC_INFO info{};  // times of zero stay as they are
  info.FileAttributes =
      (has.dwFileAttributes & ~kTakenAttributes) | (wanted.FileAttributes & kTakenAttributes);
  if (info.FileAttributes == 0) info.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileInformationByHandle(file, FileBasicInfo, &info, sizeof info) ||
      !GetFileAttributesExW(made, GetFileExInfoStandard, &has)) {
    return false;
  }
  given = info.FileAttributes;
  constexpr DWORD kComparedHere = kKeptAttributes & ~FILE_ATTRIBUTE_HIDDEN;
  return (has.dwFileAttributes & kComparedHere) == (wanted.FileAttributes & kComparedHere);
}

}  // namespace

// The page's attributes, owner and DACL through its descriptor; the new file's through its path,
// where its descriptor lacks the rights: no one can rename it while it is open.
bool take_attributes(const Folder& folder, PyObject* fd, PyObject* leaf, PyObject* page_fd,
                     PyObject*, PyObject*, Taken& taken) {
  const HANDLE file = handle_of(fd);
  const HANDLE page = handle_of(page_fd);
  const WidePath made(joined(folder, leaf).get());
  bool done = false;
  DWORD given = 0;
  Py_BEGIN_ALLOW_THREADS
    done = file != INVALID_HANDLE_VALUE && page != INVALID_HANDLE_VALUE &&
           !has_other_streams(page) && take_file_attributes(file, made.get(), page, given) &&
           take_security(page, made.get());
  Py_END_ALLOW_THREADS
  taken.attributes = given;
  return done;
}

namespace {

// Runs no Python code. Gives the file open as `file` the attributes `wanted` of kKeptAttributes,
// where it lacks them. True where it then has them.
bool has_attributes(HANDLE file, DWORD wanted, bool may_set) noexcept {
  FILE_BASIC_INFO info;
  if (!GetFileInformationByHandleEx(file, FileBasicInfo, &info, sizeof info)) return false;
  if ((info.FileAttributes & kKeptAttributes) == (wanted & kKeptAttributes)) return true;
  if (!may_set) return false;
  FILE_BASIC_INFO set{};  // times of zero stay as they are
  set.FileAttributes = (info.FileAttributes & ~kTakenAttributes) | (wanted & kTakenAttributes);
  if (set.FileAttributes == 0) set.FileAttributes = FILE_ATTRIBUTE_NORMAL;
  return SetFileInformationByHandle(file, FileBasicInfo, &set, sizeof set) &&
         has_attributes(file, wanted, false);
}

// Runs Python code. Whether the file `leaf` of `folder`, opened with `flags`, is the file of
// os.fstat `written` and has the attributes `wanted` (set where `may_set` and it lacks them).
bool named_file_has(const Folder& folder, PyObject* leaf, int flags, PyObject* written,
                    DWORD wanted, bool may_set) {
  const ModuleState& s = state();
  Ref open_flags = number(flags | kBytes);
  Ref mode = number(0);
  Ref close = capi::attr(folder.os(), s.close);
  Ref fd = unless_os_error(folder.open_file(leaf, open_flags.get(), mode.get()));
  if (!fd) return false;
  bool has = false;
  try {
    Ref status = os_call(folder.os(), s.fstat, fd.get());
    if (same_file(status.get(), written)) {
      const HANDLE file = handle_of(fd.get());
      Py_BEGIN_ALLOW_THREADS
        has = file != INVALID_HANDLE_VALUE && has_attributes(file, wanted, may_set);
      Py_END_ALLOW_THREADS
    }
  } catch (...) {
    capi::call_keeping_error(close.get(), fd.get());
    throw;
  }
  capi::call(close.get(), fd.get());
  return has;
}

}  // namespace

// Read through a descriptor of its own, then set through one that may write, only where they
// differ.
bool keeps_what_it_took(const Folder& folder, PyObject* name, PyObject* written,
                        const Taken& taken) {
  return named_file_has(folder, name, O_RDONLY, written, taken.attributes, false) ||
         named_file_has(folder, name, O_RDWR, written, taken.attributes, true);
}

}  // namespace registration
