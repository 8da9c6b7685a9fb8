// registration/lock_posix.cpp: the page opened and locked on POSIX systems: flock on the page's own
// descriptor, the one that the patch then reads and writes. It waits with the GIL given up and
// gives signal handlers their turn, so Ctrl-C stops a patch that waits for another; and it waits a
// bounded time, so that a lock another program keeps stops no import. A lock had after a wait is
// checked to be the one of the file that the page's name still names.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>
#include <utility>

#include "capi/error.hpp"
#include "registration/files.hpp"
#include "registration/lock.hpp"
#include "registration/oscall.hpp"

namespace registration {
namespace {

using capi::Ref;
using Clock = std::chrono::steady_clock;

// What of a file shows a patch at work on it: its length and its times of change.
struct Progress {
  off_t size = 0;
  long long modified = 0;
  long long changed = 0;
  bool operator==(const Progress&) const = default;
};

Progress progress_of(const struct stat& status) noexcept {
  return {status.st_size,
          static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec,
          static_cast<long long>(status.st_ctim.tv_sec) * 1000000000LL + status.st_ctim.tv_nsec};
}

enum class Locking { kLocked, kUnlocked };

// Runs Python code (signal handlers, between waits with the GIL given up). Takes flock on `fd`,
// waiting while another patch holds it: as long as the file shows that patch at work, else at most
// kLockWaitMilliseconds, and kLockWaitAtMostMilliseconds in all. Unlocked where the time runs out
// or the file system takes no lock.
Locking take_lock(int fd) {
  const auto bound = std::chrono::milliseconds(kLockWaitMilliseconds);
  const auto last = Clock::now() + std::chrono::milliseconds(kLockWaitAtMostMilliseconds);
  auto deadline = Clock::now() + bound;
  struct stat status;
  Progress seen = fstat(fd, &status) == 0 ? progress_of(status) : Progress{};
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) return Locking::kLocked;
    if (errno != EWOULDBLOCK && errno != EINTR) return Locking::kUnlocked;  // takes no lock
    if (fstat(fd, &status) == 0 && !(progress_of(status) == seen)) {
      seen = progress_of(status);
      deadline = Clock::now() + bound;
    }
    if (Clock::now() >= std::min(deadline, last)) return Locking::kUnlocked;
    Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(pause);
    Py_END_ALLOW_THREADS
    pause = std::min(pause * 2, std::chrono::milliseconds(20));
    capi::check_signals();  // Ctrl-C while another patch holds the page
  }
}

}  // namespace

void PageLock::unlock(std::intptr_t file) noexcept {
  flock(static_cast<int>(file), LOCK_UN);  // the page's own descriptor shares the lock: end it
  ::close(static_cast<int>(file));
}

OpenedPage open_locked(const Folder& folder, PyObject* leaf, PyObject*) {
  const ModuleState& s = state();
  PyObject* os = folder.os();
  // Non-blocking: a fifo put in the page's place must not stop us here. No link followed: the
  // page's name was resolved to this one in this folder.
  constexpr int kOpen = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  Ref to_write = number(O_RDWR | kOpen);
  Ref to_read = number(O_RDONLY | kOpen);
  Ref mode = number(0);
  for (;;) {
    capi::check_signals();
    OpenedPage page;
    page.fd = Ref::steal(folder.open_file(leaf, to_write.get(), mode.get()));
    if (!page.fd) {
      if (!PyErr_ExceptionMatches(PyExc_OSError)) throw capi::PythonError{};
      page.write_error = Ref::steal(PyErr_GetRaisedException());
      page.fd = unless_os_error(folder.open_file(leaf, to_read.get(), mode.get()));
      if (!page.fd) return OpenedPage{};
    }
    try {
      page.status = os_call(os, s.fstat, page.fd.get());
      if (!is_regular(page.status.get())) {
        capi::call_method_keeping_error(os, state().close, page.fd.get());
        page.fd = Ref();
        return page;  // no regular file: no lock, and the plain opens alone
      }
      const FileIdentity identity{
          static_cast<std::uint64_t>(long_field(page.status.get(), s.st_dev)), 0,
          static_cast<std::uint64_t>(long_field(page.status.get(), s.st_ino))};
      if (PageLock::held_by_this_thread(identity)) {
        page.reentered = true;
        return page;
      }
      // A descriptor of our own on the same open file: its lock is the page descriptor's.
      const int fd = static_cast<int>(native_file(page.fd.get()));
      const int held = fcntl(fd, F_DUPFD_CLOEXEC, 0);
      if (held < 0) return page;  // no descriptor left for a lock: on unlocked
      if (take_lock(held) == Locking::kUnlocked) {
        ::close(held);
        return page;
      }
      PageLock lock(held, identity);
      Ref now = unless_os_error(folder.lstat(leaf));
      if (now && same_file(now.get(), page.status.get())) {
        return OpenedPage{std::move(page.fd), std::move(page.status), std::move(page.write_error),
                          std::move(lock), false};
      }
    } catch (...) {
      if (page.fd) capi::call_method_keeping_error(os, state().close, page.fd.get());
      throw;
    }
    // The patch before replaced the page meanwhile: the new page's lock is the one.
    os_call(os, s.close, page.fd.get());
  }
}

}  // namespace registration
