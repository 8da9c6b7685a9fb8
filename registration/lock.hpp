// registration/lock.hpp: the page held against every other patch, from its read to its last write:
// a lock that stands for the page's file (flock on it on POSIX systems, lock_posix.cpp; a named
// kernel mutex on Windows, lock_windows.cpp) and ends with the process. A patch that re-enters on
// the same thread (from a signal handler, or from the host's code that the patch calls) goes on
// unlocked rather than wait for itself.
#pragma once

#include <cstdint>

#include "capi/ref.hpp"

namespace registration {

// A file's identity: its device or volume and its inode or file index.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t index_high = 0;
  std::uint64_t index = 0;
  bool operator==(const FileIdentity&) const = default;
};

class PageLock {
 public:
  PageLock() noexcept = default;  // holds nothing
  PageLock(PageLock&& other) noexcept;
  PageLock& operator=(PageLock&&) = delete;
  ~PageLock();  // runs no Python code: closing the file (releasing the mutex) ends the lock

  // Runs Python code (signal handlers, while it waits with the GIL given up). Waits until no other
  // patch holds the page `named` (a str or bytes path), then holds it. Holds nothing where the page
  // cannot be opened, is no regular file, takes no lock, or is held already by this thread. On
  // Windows the lock is the calling thread's, and must end on it.
  static PageLock wait_for(PyObject* named);

  explicit operator bool() const noexcept { return file_ != kNone; }

 private:
  static constexpr std::intptr_t kNone = -1;  // neither a descriptor nor a HANDLE
  PageLock(std::intptr_t file, FileIdentity identity) noexcept;

  // Whether this thread holds the file `identity` already (a patch re-entered on it).
  static bool held_by_this_thread(const FileIdentity& identity) noexcept;
  // Runs no Python code. Ends the lock `file` and closes it (per platform).
  static void unlock(std::intptr_t file) noexcept;

  std::intptr_t file_ = kNone;  // the descriptor, or the mutex's HANDLE
  FileIdentity identity_;
};

}  // namespace registration
