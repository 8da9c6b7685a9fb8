// registration/lock.hpp: the page held against every other patch, from its read to its last write:
// a lock that stands for the page's file (flock on it on POSIX systems, lock_posix.cpp; a named
// kernel mutex on Windows, lock_windows.cpp) and ends with the process. A patch that re-enters on
// the same thread (from a signal handler, or from the host's code that the patch calls) never
// waits for itself.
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

// How long a patch waits for another patch's lock before it goes on unlocked, as a patch does
// where the file system takes no lock. Our patches hold it for milliseconds; a lock that another
// program holds (anyone who can read the page can take one) must not stop the host's import.
inline constexpr int kLockWaitMilliseconds = 5000;
// However busy the page looks, a patch waits no longer than this in all.
inline constexpr int kLockWaitAtMostMilliseconds = 12 * kLockWaitMilliseconds;

class PageLock {
 public:
  PageLock() noexcept = default;  // holds nothing
  // Runs no Python code. Holds the file `identity` for this thread through `file` (the platform's
  // lock: a descriptor or a HANDLE, ours now).
  PageLock(std::intptr_t file, FileIdentity identity) noexcept;
  PageLock(PageLock&& other) noexcept;
  PageLock& operator=(PageLock&&) = delete;
  ~PageLock();  // runs no Python code: unlocking and closing `file` ends the lock

  explicit operator bool() const noexcept { return file_ != kNone; }

  // Whether this thread holds the file `identity` already (a patch re-entered on it).
  static bool held_by_this_thread(const FileIdentity& identity) noexcept;

 private:
  static constexpr std::intptr_t kNone = -1;  // neither a descriptor nor a HANDLE
  // Runs no Python code. Ends the lock `file` and closes it (per platform).
  static void unlock(std::intptr_t file) noexcept;

  std::intptr_t file_ = kNone;
  FileIdentity identity_;
};

}  // namespace registration
