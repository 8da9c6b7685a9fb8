// registration/lock.cpp: the page's lock, one branch per platform. Both wait with the GIL given up
// and give signal handlers their turn, so Ctrl-C stops a patch that waits for another. A lock that
// a patch waited for is checked to be on the file that the page's name still names: the patch
// before may have replaced the page meanwhile.
#include <algorithm>
#include <cerrno>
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

// Runs no Python code. Closes a descriptor or a HANDLE.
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
// Our lock is one byte far beyond any page's end: Windows locks are mandatory for the bytes they
// cover, and the host must go on reading the page while a patch holds it.
constexpr DWORD kLockOffsetHigh = 0x40000000;
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool identify(HANDLE handle, FileIdentity& identity) noexcept {
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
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
  close_file(file_);
}

#ifdef _WIN32
PageLock PageLock::wait_for(PyObject* named) {
  const WidePath path(named);
  for (;;) {
    capi::check_signals();
    HANDLE handle = CreateFileW(path.text, GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return PageLock();
    Closing closing(reinterpret_cast<std::intptr_t>(handle));
    FileIdentity held;
    if (GetFileType(handle) != FILE_TYPE_DISK || !identify(handle, held) || held_here(held)) {
      return PageLock();
    }
    for (;;) {
      OVERLAPPED at{};
      at.OffsetHigh = kLockOffsetHigh;
      if (LockFileEx(handle, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
        break;
      }
      const DWORD error = GetLastError();
      if (error != ERROR_LOCK_VIOLATION && error != ERROR_IO_PENDING) {
        return PageLock();  // a file system without locks: on unlocked
      }
      Py_BEGIN_ALLOW_THREADS Sleep(2);
      Py_END_ALLOW_THREADS capi::check_signals();
    }
    HANDLE now = CreateFileW(path.text, FILE_READ_ATTRIBUTES, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (now == INVALID_HANDLE_VALUE) return PageLock();
    FileIdentity named_now;
    const bool same = identify(now, named_now) && named_now == held;
    CloseHandle(now);
    if (same) return PageLock(closing.release(), held);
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
