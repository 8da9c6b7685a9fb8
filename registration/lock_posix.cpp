// registration/lock_posix.cpp: the page's lock on POSIX systems: flock on the page's own file. It
// waits with the GIL given up and gives signal handlers their turn, so Ctrl-C stops a patch that
// waits for another. A lock that a patch waited for is checked to be the one of the file that the
// page's name still names: the patch before may have replaced the page meanwhile.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "capi/error.hpp"
#include "registration/lock.hpp"

namespace registration {
namespace {

using capi::Ref;

// A descriptor closed on leaving, unless released.
class Closing {
 public:
  explicit Closing(int fd) noexcept : fd_(fd) {}
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;
  ~Closing() {
    if (fd_ != -1) ::close(fd_);
  }
  int release() noexcept { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

}  // namespace

void PageLock::unlock(std::intptr_t file) noexcept { ::close(static_cast<int>(file)); }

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
    if (held_by_this_thread(held)) return PageLock();
    for (;;) {
      int result = 0;
      int error = 0;
      Py_BEGIN_ALLOW_THREADS
        result = flock(fd, LOCK_EX);
        error = errno;
      Py_END_ALLOW_THREADS
      if (result == 0) break;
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

}  // namespace registration
