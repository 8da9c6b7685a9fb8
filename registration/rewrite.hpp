// registration/rewrite.hpp: the page's file as a patch has it, apart from its lines: resolved once,
// opened and locked against other patches for the whole patch, read and written through what that
// resolution opened, and written so that no failure, kill or full disk leaves it half written, and
// that it keeps everything it had.
#pragma once

#include "capi/ref.hpp"
#include "registration/files.hpp"
#include "registration/lock.hpp"

namespace registration {

// Runs Python code. Whether the page is rewritten by our rules: file_path names a file (a str,
// bytes or an os.PathLike) and the module's `open` is the built-in one. Otherwise the patch goes
// the plain way, reading and writing through that `open`, as the host's tests expect of it.
bool rewrites_safely(PyObject* module, PyObject* file_path);

// Runs Python code. Whether the module's `open` is the built-in one, whose writing we know.
bool opens_with_the_built_in(PyObject* module);

// Runs Python code. new_lines as the bytes that open(file_path, "w").writelines(new_lines) would
// write, in `encoding`: what can fail there (a line that is no str, a character that the encoding
// lacks) fails before anything is written.
capi::Ref encode_page(PyObject* new_lines, PyObject* encoding);

// Thrown, with no Python exception set, where the page's name no longer names the file that the
// patch read when the page is to be replaced: another program replaced it meanwhile, and the patch
// starts again on what the name names now. `named` names the page.
struct PageChanged {
  capi::Ref named;
};

// Runs Python code. Raises that the page `named` was changed by another program while it was
// patched, each time the patch started again.
[[noreturn]] void raise_changed(PyObject* named);

// The page that a patch rewrites by our rules. Its name is resolved once, to a folder and a name in
// it; every later step goes through what that opened: the page's own descriptor, read, locked and
// written in place through, and the folder, in which the page is replaced only while its name
// still names the file read.
class PageFile {
 public:
  PageFile() noexcept = default;  // none: the patch goes the plain way
  PageFile(PageFile&&) noexcept = default;
  PageFile& operator=(PageFile&&) = delete;
  ~PageFile() noexcept(capi::kNoForcedUnwind);  // closes it, keeping a pending error

  // Runs Python code. The regular file that file_path names, opened and locked (waiting a bounded
  // time for another patch). None where file_path names nothing that os.stat finds, or no regular
  // file (a fifo, a device): the plain way then reads and writes it, or reports why it cannot.
  // Raises where the page found cannot be opened as it was found: the error that open(file_path,
  // "r") gives, or, where that finds a file, that the page changed meanwhile.
  static PageFile open(PyObject* module, PyObject* file_path);

  explicit operator bool() const noexcept { return static_cast<bool>(opened_.fd); }

  // Whether this thread is patching the page already: the patch re-entered (from a signal handler,
  // or from host code that the patch calls) and must not touch the page now.
  bool reentered() const noexcept { return opened_.reentered; }

  // The page's os.fstat when it was opened: a key to tell the page from another.
  PyObject* status() const noexcept { return opened_.status.get(); }

  // Runs Python code. With the page locked: finishes it from a copy that a killed patch kept, where
  // the page is what that patch can have left; removes what killed patches of the page left behind.
  // An error in writing the page is raised; any other failure leaves things as they are.
  void finish_left_behind();

  // Runs Python code. The page's descriptor, at its start, for the read.
  PyObject* rewound();

  // Runs Python code. Writes new_lines, in the `encoding` that the page was read in, as the whole
  // text of the page: replaced by a new file beside it where that file can keep all the page
  // has, else rewritten in place with its new length reserved first and a whole copy of the new
  // text kept until the page is synced.
  void write(PyObject* new_lines, PyObject* encoding);

  // Runs Python code. Ends the lock and closes the page now.
  void close();

  // Runs Python code. Closes the page's descriptor, keeping the lock (a page open cannot be
  // replaced everywhere).
  void close_descriptor();

 private:
  PageFile(capi::Ref named, capi::Ref real, capi::Ref name, Folder folder,
           OpenedPage opened) noexcept
      : named_(std::move(named)),
        real_(std::move(real)),
        name_(std::move(name)),
        folder_(std::move(folder)),
        opened_(std::move(opened)) {}
  // Runs Python code. The descriptor to write the page through (see rewrite.cpp).
  PyObject* descriptor();
  // Runs Python code. Finishes the page from the copy `leaf` of `folder` where it proves itself,
  // then removes it.
  void finish_from(const Folder& folder, PyObject* leaf);
  // Runs Python code. What killed patches of the page left in `folder`: the copy `mine`, and
  // new files.
  void tidy(const Folder& folder, PyObject* mine);

  capi::Ref named_;  // os.fspath(file_path): every message names the page so
  capi::Ref real_;   // its real path, a str
  capi::Ref name_;   // its name in its folder
  Folder folder_;
  OpenedPage opened_;
};

}  // namespace registration
