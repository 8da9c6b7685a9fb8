// registration/lock.cpp: what the page's lock is on every platform: the pages that each thread
// holds, so that a patch re-entered on its own thread is told from one that runs beside it. The
// waiting is the platform's (lock_posix.cpp, lock_windows.cpp).
#include "registration/lock.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace registration {
namespace {

// The pages that this thread holds.
thread_local std::vector<FileIdentity> t_held;

}  // namespace

bool PageLock::held_by_this_thread(const FileIdentity& identity) noexcept {
  return std::find(t_held.begin(), t_held.end(), identity) != t_held.end();
}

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
  unlock(file_);
}

}  // namespace registration
