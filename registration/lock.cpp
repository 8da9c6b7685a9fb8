// registration/lock.cpp: the page's lock, one branch per platform: flock on the page's file on
// POSIX systems; on Windows a named kernel mutex that stands for the page's file, because no handle
// may stay open on a page that is to be replaced there. Both wait with the GIL given up and give
// signal handlers their turn, so Ctrl-C stops a patch that waits for another. A lock that a patch
// waited for is checked to be the one of the file that the page's name still names: the patch
// before may have replaced the page meanwhile.
#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>
#include <utility>
#include <vector>

#include "capi/error.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "registration/lock.hpp"

namespace registration {
namespace {

using capi::Ref;

// The pages that this thread holds, to tell a patch that re-enters from one that runs beside it.
thread_local std::vector<FileIdentity> t_held;

bool held_here(const FileIdentity& identity) {
  return std::find(t_held.begin(), t_held.end(), identity) != t_held.end();
}

// Runs no Python code. Closes a descriptor, or the HANDLE of a mutex.
void close_file(std::intptr_t file) noexcept {
#ifdef _WIN32
  CloseHandle(reinterpret_cast<HANDLE>(file));
#else
  ::close(static_cast<int>(file));
#endif
}

// Closes on leaving, unless released.
class Closing {
 public:
  explicit Closing(std::intptr_t file) noexcept : file_(file) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    if (file_ != -1) close_file(file_);
  }
  std::intptr_t release() noexcept { return std::exchange(file_, -1); }

 private:
  std::intptr_t file_;
};

#ifdef _WIN32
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

// The page's path as Windows takes it.
struct WidePath {
  wchar_t* text = nullptr;
  WidePath(const WidePath&) = delete;
  WidePath& operator=(const WidePath&) = delete;
  explicit WidePath(PyObject* named) {
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(named, &decoded)) throw capi::PythonError{};
    Ref owned = Ref::steal(decoded);
    text = PyUnicode_AsWideCharString(owned.get(), nullptr);
    if (!text) throw capi::PythonError{};
  }
  ~WidePath() { PyMem_Free(text); }
};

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
#endif

}  // namespace

PageLock::PageLock(std::intptr_t file, FileIdentity identity) noexcept
    : file_(file), identity_(identity) {
  t_held.push_back(identity);
}

PageLock::PageLock(PageLock&& other) noexcept
    : file_(std::exchange(other.file_, kNone)), identity_(other.identity_) {}

PageLock::~PageLock() {
  if (file_ == kNone) return;
  const auto at = std::find(t_held.begin(), t_held.end(), identity_);
  if (at != t_held.end()) t_held.erase(at);
#ifdef _WIN32
  ReleaseMutex(reinterpret_cast<HANDLE>(file_));  // on the thread that took it, as it must be
#endif
  close_file(file_);
}

#ifdef _WIN32
PageLock PageLock::wait_for(PyObject* named) {
  const WidePath path(named);
  for (;;) {
    capi::check_signals();
    FileIdentity held;
    if (!identify_named(path.text, held) || held_here(held)) return PageLock();
    HANDLE mutex = open_mutex(held);
    if (!mutex) return PageLock();
    Closing closing(reinterpret_cast<std::intptr_t>(mutex));
    for (;;) {
      // In short slices, for the signal handlers between them. WAIT_ABANDONED: the patch that
      // held it was killed, and it is ours now; the copy it kept beside the page (if any) lets
      // this one finish the page.
      DWORD waited = 0;
      Py_BEGIN_ALLOW_THREADS waited = WaitForSingleObject(mutex, 20);
      Py_END_ALLOW_THREADS if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) break;
      if (waited != WAIT_TIMEOUT) return PageLock();
      capi::check_signals();  // Ctrl-C while another patch holds the page
    }
    FileIdentity named_now;
    const bool found = identify_named(path.text, named_now);
    if (found && named_now == held) return PageLock(closing.release(), held);
    ReleaseMutex(mutex);  // the page was replaced meanwhile: the new file's mutex is the one
    if (!found) return PageLock();
  }
}
#else
PageLock PageLock::wait_for(PyObject* named) {
  PyObject* converted = nullptr;
  if (!PyUnicode_FSConverter(named, &converted)) throw capi::PythonError{};
  const Ref encoded = Ref::steal(converted);
  const char* path = PyBytes_AS_STRING(encoded.get());
  for (;;) {
    capi::check_signals();
    // Non-blocking: a fifo planted as the page must not stop us here.
    const int fd = ::open(path, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return PageLock();
    Closing closing(fd);
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) return PageLock();
    const FileIdentity held{static_cast<std::uint64_t>(status.st_dev), 0,
                            static_cast<std::uint64_t>(status.st_ino)};
    if (held_here(held)) return PageLock();
    for (;;) {
      int result = 0;
      int error = 0;
      Py_BEGIN_ALLOW_THREADS result = flock(fd, LOCK_EX);
      error = errno;
      Py_END_ALLOW_THREADS if (result == 0) break;
      if (error != EINTR) return PageLock();  // a file system without locks: on unlocked
      capi::check_signals();                  // Ctrl-C while another patch holds the page
    }
    struct stat now;
    if (::stat(path, &now) != 0) return PageLock();
    if (now.st_dev == status.st_dev && now.st_ino == status.st_ino) {
      return PageLock(closing.release(), held);
    }
  }
}
#endif

}  // namespace registration
