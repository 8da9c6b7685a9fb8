// registration/files.hpp: what the page's rewrite asks of the platform, one file per platform
// behind it (files_posix.cpp, files_windows.cpp; the build compiles the one of its system), so that
// the rewrite's route reads the same everywhere.
#pragma once

#include <cstdint>

#include "capi/ref.hpp"

namespace registration {

// Flags for os.open: no link followed where the platform has the flag (else 0); no descriptor
// inherited, and bytes as they are (on Windows a text-mode descriptor would add carriage returns).
extern const int kNoFollow;
extern const int kBytes;

// Whether a file open on this platform can be renamed over the page. Where not, the new page is
// closed before it replaces the page.
extern const bool kRenamesOpenFiles;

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

// Runs Python code. Removes the file `path` if it is a regular file that no running patch is
// writing: never a link or what one names, a folder, or a file being written.
void remove_if_left_behind(PyObject* os, PyObject* path);

// Runs Python code. Whether the folder is ours: no one but us (and root) can put a file there, so a
// copy found in it is one that a patch of ours wrote.
bool folder_is_ours(PyObject* os, PyObject* folder);

// Runs Python code. Whether a copy kept beside the page, whose os.fstat is `status`, is one that a
// patch running as this user can have written.
bool copy_is_ours(PyObject* status);

// Runs Python code. Gives the new file, open as fd and named `path`, everything of the page `real`
// (its os.stat `status`) that the page's file carries beside its text: owner, group, permission
// bits, extended attributes; on Windows its attributes, owner and DACL. False where it cannot have
// them all: the page is then rewritten in place, keeping them. Called once its text is written,
// which would clear set-id bits and file capabilities.
bool take_attributes(PyObject* os, PyObject* fd, PyObject* path, PyObject* real, PyObject* status);

}  // namespace registration
