// registration/files.hpp: what the page's rewrite asks of the platform, one file per platform
// behind it (files_posix.cpp and lock_posix.cpp, files_windows.cpp and lock_windows.cpp; the build
// compiles the pair of its system), so that the rewrite's route reads the same everywhere.
#pragma once

#include <cstdint>

#include "capi/ref.hpp"
#include "registration/lock.hpp"

namespace registration {

// Flags for os.open: no link followed where the platform has the flag (else 0); no descriptor
// inherited, and bytes as they are (on Windows a text-mode descriptor would add carriage returns).
extern const int kNoFollow;
extern const int kBytes;
// A flag for os.open that keeps an open of a fifo from waiting for its other end (else 0).
extern const int kNoWait;

// Whether a file open on this platform can be renamed over, or be, the page being replaced. Where
// not, the new page and the page are closed before the replace.
extern const bool kRenamesOpenFiles;

// The folder that holds the page, as the page's one resolution found it. Every later step names a
// file in it through this: on POSIX systems through a descriptor of the folder (dir_fd), so that
// a folder renamed or a link swapped along its path meanwhile changes nothing; on Windows through
// its path. Each call runs Python code and returns a new reference, or null with the error set.
class Folder {
 public:
  Folder() noexcept = default;
  Folder(Folder&&) noexcept = default;
  Folder& operator=(Folder&&) = delete;
  ~Folder() noexcept(capi::kNoForcedUnwind);  // closes the descriptor, keeping a pending error

  // Runs Python code. The folder `path` (a str), opened; none where it cannot be.
  static Folder open(PyObject* os, PyObject* path);
  // Runs Python code. The folder `leaf` of `parent`, opened following no link, with os.fstat
  // `status` (set where opened); none where it cannot be.
  static Folder open_in(const Folder& parent, PyObject* leaf, capi::Ref& status);

  explicit operator bool() const noexcept { return static_cast<bool>(os_); }
  PyObject* os() const noexcept { return os_.get(); }
  PyObject* path() const noexcept { return path_.get(); }

  PyObject* open_file(PyObject* leaf, PyObject* flags, PyObject* mode) const;
  PyObject* replace(PyObject* from, PyObject* to) const;  // os.replace, both names in it
  PyObject* lstat(PyObject* leaf) const;                  // os.lstat
  PyObject* remove(PyObject* leaf) const;                 // os.remove
  PyObject* list() const;                                 // os.listdir

 private:
  friend Folder copies_folder(PyObject* os, bool make);
  Folder(capi::Ref os, capi::Ref path, capi::Ref fd) noexcept
      : os_(std::move(os)), path_(std::move(path)), fd_(std::move(fd)) {}
  capi::Ref os_;
  capi::Ref path_;
  capi::Ref fd_;  // null on Windows
};

// Runs Python code. The page's real path, a str: the one resolution of its name `named` (a str or
// bytes) to the file it names. Where resolving fails (wine's resolution of a path of 300 characters
// or more), the name as given.
capi::Ref resolved_page(PyObject* os, PyObject* named);

// The page's own file, opened through its folder and locked against every other patch (lock.hpp).
struct OpenedPage {
  capi::Ref fd;            // read, locked and written in place through it; null where none opened
  capi::Ref status;        // os.fstat(fd)
  capi::Ref write_error;   // where fd only reads: the error that opening it to write raised
  PageLock lock;           // holds nothing where it could not be had in time (see lock.hpp)
  bool reentered = false;  // this thread is patching the page already (the lock is the outer's)
};

// Runs Python code. Opens the file `leaf` of `folder` following no link, to write where it may and
// else to read, and, where it is a regular file, waits a bounded time for its lock. A lock had
// after a wait is checked to be the one of the file that `leaf` still names: the patch before may
// have replaced the page meanwhile, and the new page is opened then. `named` is the page as the
// caller named it. A fd of null: it cannot be opened (the error is dropped).
OpenedPage open_locked(const Folder& folder, PyObject* leaf, PyObject* named);

// Runs Python code. The user's own folder for the copies that in-place rewrites keep of pages whose
// folder takes none: "Tall_Heron" in the user's cache folder ($XDG_CACHE_HOME, else ~/.cache),
// made where `make` says so, and only where it is the user's and no one else may write it. None
// where there is none (on Windows, copies stay beside the page).
Folder copies_folder(PyObject* os, bool make);

// Runs Python code. What the descriptor fd is to the system: the descriptor itself, or on Windows
// its HANDLE as the interpreter's C runtime has it.
std::intptr_t native_file(PyObject* fd);

// Runs no Python code. Reserves `size` bytes for the file `file` (see native_file): 0, or the errno
// of the failure. Blocks beyond the end where the file system can keep them there (the file's
// length then stays until its text is written), else up to the new length.
int reserve_blocks(std::intptr_t file, long long size) noexcept;

// Runs Python code. Marks the new file, open as `fd`, as being written, so that no patch cleaning
// up removes it. False when it is no longer ours: a patch cleaning up has just removed it.
bool mark_being_written(PyObject* fd);

// Runs Python code. Removes the file `leaf` of `folder` if it is a regular file that no running
// patch is writing, and still the one examined when it is removed: never a link or what one names,
// a folder, or a file being written.
void remove_if_left_behind(const Folder& folder, PyObject* leaf);

// Runs Python code. Lets no one but this user and the system change the new file open as fd and
// named `leaf` in `folder`, whatever its folder lets others do, so that a copy kept in it is one
// that copy_is_ours takes: on Windows its DACL, which it has from the folder; on POSIX systems its
// permission bits, which it has from its creation. False where it cannot be so.
bool keep_to_this_user(const Folder& folder, PyObject* fd, PyObject* leaf);

// Runs Python code. Whether a copy kept for the page, open as fd with os.fstat `status`, can only
// have been written by a patch running as this user: its owner, its one link, and no one else
// allowed to write it.
bool copy_is_ours(PyObject* fd, PyObject* status);

// What take_attributes gave a new page that the replace may change: on Windows its file attributes.
struct Taken {
  std::uint32_t attributes = 0;
};

// Runs Python code. Gives the new file, open as fd and named `leaf` in `folder`, everything that
// the page (open as page_fd, named `real`, with os.fstat `status`) carries beside its text: owner,
// group, permission bits, extended attributes and inode flags; on Windows its attributes, owner and
// DACL. False where it cannot have them all: the page is then rewritten in place, keeping them.
// Called once its text is written, which would clear set-id bits and file capabilities.
// `taken` gets what the replace itself may change, for keeps_what_it_took.
bool take_attributes(const Folder& folder, PyObject* fd, PyObject* leaf, PyObject* page_fd,
                     PyObject* real, PyObject* status, Taken& taken);

// Runs Python code. With the page `name` of `folder` replaced by the new file (its os.fstat
// `written`), whether the page is that file and has what take_attributes gave it (`taken`), given
// again where the replace changed it. Windows' file attributes: wine reads a file whose name starts
// with a dot as hidden, so that the new file's hidden attribute shows only under the page's name.
// Always true on POSIX systems, whose rename changes nothing of a file.
bool keeps_what_it_took(const Folder& folder, PyObject* name, PyObject* written,
                        const Taken& taken);

}  // namespace registration
