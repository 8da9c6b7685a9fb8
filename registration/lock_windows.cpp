// registration/lock_windows.cpp: the page's lock on Windows: a named kernel mutex that stands for
// the page's file, because no handle may stay open on a page that is to be replaced there. It waits
// with the GIL given up and gives signal handlers their turn, so Ctrl-C stops a patch that waits
// for another. A lock that a patch waited for is checked to be the one of the file that the page's
// name still names: the patch before may have replaced the page meanwhile.
#include <windows.h>

#include <array>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "capi/error.hpp"
#include "registration/lock.hpp"
#include "registration/wide.hpp"

namespace registration {
namespace {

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

PageLock PageLock::wait_for(PyObject* named) {
  const WidePath path(named);
  for (;;) {
    capi::check_signals();
    FileIdentity held;
    if (!identify_named(path.get(), held) || held_by_this_thread(held)) return PageLock();
    HANDLE mutex = open_mutex(held);
    if (!mutex) return PageLock();
    Closing closing(mutex);
    for (;;) {
      // In short slices, for the signal handlers between them. WAIT_ABANDONED: the patch that
      // held it was killed, and it is ours now; the copy it kept beside the page (if any) lets
      // this one finish the page.
      DWORD waited = 0;
      Py_BEGIN_ALLOW_THREADS
        waited = WaitForSingleObject(mutex, 20);
      Py_END_ALLOW_THREADS
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
      if (waited != WAIT_TIMEOUT) return PageLock();
      capi::check_signals();  // Ctrl-C while another patch holds the page
    }
    FileIdentity named_now;
    const bool found = identify_named(path.get(), named_now);
    if (found && named_now == held)
      return PageLock(reinterpret_cast<std::intptr_t>(closing.release()), held);
    ReleaseMutex(mutex);  // the page was replaced meanwhile: the new file's mutex is the one
    if (!found) return PageLock();
  }
}

}  // namespace registration
