// registration/rewrite.hpp: the page's file as a patch rewrites it, apart from its lines: held
// against other patches for the whole patch, and written so that no failure, kill or full disk
// leaves it half written, and that it keeps everything it had.
#pragma once

#include "capi/ref.hpp"
#include "registration/lock.hpp"

namespace registration {

// Runs Python code. Whether the page is rewritten by our rules: file_path names a file (a str,
// bytes or an os.PathLike) and the module's `open` is the built-in one. Otherwise the patch goes
// the plain way, reading and writing through that `open`, as the host's tests expect of it.
bool rewrites_safely(PyObject* module, PyObject* file_path);

// Runs Python code. Waits until no other patch holds the page, then holds it. With the page held,
// finishes a page that a killed patch left cut from the whole copy that patch kept beside it, and
// removes what killed patches left there. An error in writing the page is raised; any other
// failure leaves the page to the read, which reports it as the page's own.
PageLock lock_page(PyObject* module, PyObject* file_path);

// Runs Python code. new_lines as the bytes that open(file_path, "w").writelines(new_lines) would
// write, in `encoding`: what can fail there (a line that is no str, a character that the encoding
// lacks) fails before anything is written.
capi::Ref encode_page(PyObject* new_lines, PyObject* encoding);

// Runs Python code. Writes new_lines as the whole text of the page that file_path names, read in
// `encoding`: replaced by a new file beside it where that file can keep all the page has, else
// rewritten in place with its new length reserved first and, where the folder takes one, a whole
// copy of the new text beside it until the page is synced.
void write_page(PyObject* module, PyObject* file_path, PyObject* new_lines, PyObject* encoding);

}  // namespace registration
