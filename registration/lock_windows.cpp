// registration/lock_windows.cpp: the page's lock on Windows: a named kernel mutex that stands for
// the page's file, because no handle may stay open on a page that is to be replaced there. It waits
// with the GIL given up and gives signal handlers their turn, so Ctrl-C stops a patch that waits
// for another. A lock that a patch waited for is checked to be the one of the file that the page's
// name still names: the patch before may have replaced the page meanwhile.
#include <fcntl.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "capi/error.hpp"
#include "registration/files.hpp"
#include "registration/lock.hpp"
#include "registration/oscall.hpp"
#include "registration/wide.hpp"

namespace registration {
namespace {

using capi::Ref;

// A HANDLE closed on leaving, unless released.
class Closing {
 public:
  explicit Closing(HANDLE handle) noexcept : handle_(handle) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    if (handle_) CloseHandle(handle_);
  }
  HANDLE release() noexcept { return std::exchange(handle_, nullptr); }

 private:
  HANDLE handle_;
};

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The file's identity as Windows gives it: the 128-bit file id where the file system has one
// (ReFS), else the 64-bit file index. Every patch of a file system takes the same branch.
bool identify(HANDLE handle, FileIdentity& identity) noexcept {
  FILE_ID_INFO id;
  if (GetFileInformationByHandleEx(handle, FileIdInfo, &id, sizeof id)) {
    std::uint64_t low = 0;
    std::uint64_t high = 0;
    static_assert(sizeof id.FileId.Identifier == sizeof low + sizeof high);
    std::memcpy(&low, id.FileId.Identifier, sizeof low);
    std::memcpy(&high, id.FileId.Identifier + sizeof low, sizeof high);
    identity = {id.VolumeSerialNumber, high, low};
    return true;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = {info.dwVolumeSerialNumber, 0,
              (std::uint64_t{info.nFileIndexHigh} << 32) | info.nFileIndexLow};
  return true;
}

// Runs no Python code. The identity of the regular file that `path` names now, through a handle
// closed again at once: Windows refuses to replace a file that any handle is open on. False
// where nothing can be opened there, or what is there is no file on a disk (a pipe, a device).
bool identify_named(const wchar_t* path, FileIdentity& identity) noexcept {
  HANDLE handle = CreateFileW(path, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return false;
  const bool known = GetFileType(handle) == FILE_TYPE_DISK && identify(handle, identity);
  CloseHandle(handle);
  return known;
}

// The name of the kernel mutex that stands for the file `identity` in `space` ("Global\" or
// "Local\"): the same for every name of the file (its hard links too), in every process.
using MutexName = std::array<wchar_t, 96>;

MutexName mutex_name(const wchar_t* space, const FileIdentity& identity) noexcept {
  MutexName name{};
  std::size_t at = 0;
  for (const wchar_t* c = space; *c; ++c) name[at++] = *c;
  for (const wchar_t* c = L"Tall_Heron.page"; *c; ++c) name[at++] = *c;
  for (const std::uint64_t part : {identity.device, identity.index_high, identity.index}) {
    name[at++] = L'.';
    for (int shift = 60; shift >= 0; shift -= 4) {
      name[at++] = L"0123456789abcdef"[(part >> shift) & 0xf];
    }
  }
  return name;  // at most 7 + 15 + 3 * 17 characters and the final null
}

// Runs no Python code. The mutex of the file `identity`, opened or made: in the namespace of all
// sessions, or where this user may not use that one, in the session's own. Null where neither
// takes it: the patch then goes on unlocked.
HANDLE open_mutex(const FileIdentity& identity) noexcept {
  for (const wchar_t* space : {L"Global\\", L"Local\\"}) {
    HANDLE mutex = CreateMutexW(nullptr, FALSE, mutex_name(space, identity).data());
    if (mutex) return mutex;
  }
  return nullptr;
}
}  // namespace

// On the thread that took it, as it must be.
void PageLock::unlock(std::intptr_t file) noexcept {
  const HANDLE mutex = reinterpret_cast<HANDLE>(file);
  ReleaseMutex(mutex);
  CloseHandle(mutex);
}

namespace {

// What of a file shows a patch at work on it: its length and its time of last write.
bool progress_of(const wchar_t* path, WIN32_FILE_ATTRIBUTE_DATA& data) noexcept {
  return GetFileAttributesExW(path, GetFileExInfoStandard, &data) != 0;
}

bool same_progress(const WIN32_FILE_ATTRIBUTE_DATA& a,
                   const WIN32_FILE_ATTRIBUTE_DATA& b) noexcept {
  return a.nFileSizeLow == b.nFileSizeLow && a.nFileSizeHigh == b.nFileSizeHigh &&
         a.ftLastWriteTime.dwLowDateTime == b.ftLastWriteTime.dwLowDateTime &&
         a.ftLastWriteTime.dwHighDateTime == b.ftLastWriteTime.dwHighDateTime;
}

// Runs Python code (signal handlers, between waits with the GIL given up). The mutex of the file
// `held`, which `path` named, taken: waiting while another patch holds it, as long as the file
// shows that patch at work, else at most kLockWaitMilliseconds, and kLockWaitAtMostMilliseconds
// in all. Empty where the time runs out or no mutex can be had; `replaced` where the name names
// another file once it is had.
PageLock lock_named(const wchar_t* path, const FileIdentity& held, bool& replaced) {
  replaced = false;
  HANDLE mutex = open_mutex(held);
  if (!mutex) return PageLock();
  Closing closing(mutex);
  WIN32_FILE_ATTRIBUTE_DATA seen{};
  progress_of(path, seen);
  const ULONGLONG last = GetTickCount64() + kLockWaitAtMostMilliseconds;
  ULONGLONG deadline = GetTickCount64() + kLockWaitMilliseconds;
  for (;;) {
    // In short slices, for the signal handlers between them. WAIT_ABANDONED: the patch that held
    // it was killed, and it is ours now; the copy it kept (if any) lets this one finish the page.
    DWORD waited = 0;
    Py_BEGIN_ALLOW_THREADS
      waited = WaitForSingleObject(mutex, 20);
    Py_END_ALLOW_THREADS
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
    if (waited != WAIT_TIMEOUT) return PageLock();
    WIN32_FILE_ATTRIBUTE_DATA now{};
    if (progress_of(path, now) && !same_progress(now, seen)) {
      seen = now;
      deadline = GetTickCount64() + kLockWaitMilliseconds;
    }
    if (GetTickCount64() >= std::min(deadline, last)) return PageLock();  // on unlocked
    capi::check_signals();  // Ctrl-C while another patch holds the page
  }
  FileIdentity named_now;
  if (identify_named(path, named_now) && named_now == held) {
    return PageLock(reinterpret_cast<std::intptr_t>(closing.release()), held);
  }
  ReleaseMutex(mutex);  // the page was replaced meanwhile: the new file's mutex is the one
  replaced = true;
  return PageLock();
}

}  // namespace

OpenedPage open_locked(const Folder& folder, PyObject* leaf, PyObject* named) {
  const ModuleState& s = state();
  const WidePath path(named);
  Ref to_write = number(O_RDWR | O_BINARY | O_NOINHERIT);
  Ref to_read = number(O_RDONLY | O_BINARY | O_NOINHERIT);
  Ref mode = number(0);
  for (;;) {
    capi::check_signals();
    FileIdentity held;
    if (!identify_named(path.get(), held)) return OpenedPage{};
    const bool reentered = PageLock::held_by_this_thread(held);
    bool replaced = false;
    PageLock lock = reentered ? PageLock() : lock_named(path.get(), held, replaced);
    if (replaced) continue;
    OpenedPage page{Ref(), Ref(), Ref(), std::move(lock), reentered};
    // Opened only now, with the page held: an open page cannot be replaced here.
    page.fd = Ref::steal(folder.open_file(leaf, to_write.get(), mode.get()));
    if (!page.fd) {
      if (!PyErr_ExceptionMatches(PyExc_OSError)) throw capi::PythonError{};
      page.write_error = Ref::steal(PyErr_GetRaisedException());
      page.fd = unless_os_error(folder.open_file(leaf, to_read.get(), mode.get()));
      if (!page.fd) return OpenedPage{};
    }
    page.status = os_call(folder.os(), s.fstat, page.fd.get());
    return page;
  }
}

}  // namespace registration
