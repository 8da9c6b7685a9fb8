// registration/names.hpp: every name that the host sees of Add_strategy_Tall_Heron, written once,
// and the module's state: the interned names that the load-time code and the patcher look up.
#pragma once

#include "capi/args.hpp"

namespace registration {

inline constexpr const char* kModuleName = "Add_strategy_Tall_Heron";
inline constexpr capi::EntryName kInit{"init Add_strategy_Tall_Heron", "registration/module.cpp"};

// The arguments of add_code_after_line, borrowed from the call.
struct AddCodeAfterLineArgs {
  PyObject* file_path;
  PyObject* code_to_add;
  PyObject* target_line;
};

inline constexpr capi::Signature<AddCodeAfterLineArgs, 3> kAddCodeAfterLine{
    "add_code_after_line",
    {"Add_strategy_Tall_Heron.add_code_after_line", "registration/insert.cpp"},
    {{{"file_path", &AddCodeAfterLineArgs::file_path},
      {"code_to_add", &AddCodeAfterLineArgs::code_to_add},
      {"target_line", &AddCodeAfterLineArgs::target_line}}}};

// Every name the module's code uses, each once, in the order they are interned: X(field, text). A
// field is named after its text where that is an identifier.
#define ADD_STRATEGY_TALL_HERON_NAMES(X)                                   \
  /* Names in the module's namespace, and the built-ins its code calls. */ \
  X(os, "os")                                                              \
  X(sys, "sys")                                                            \
  X(add_code_after_line, "add_code_after_line")                            \
  X(dunder_file, "__file__")                                               \
  X(dunder_fspath, "__fspath__")                                           \
  X(getattr, "getattr")                                                    \
  X(open, "open")                                                          \
  X(print, "print")                                                        \
  /* Attributes of os, os.path and files. */                               \
  X(path, "path")                                                          \
  X(abspath, "abspath")                                                    \
  X(dirname, "dirname")                                                    \
  X(join, "join")                                                          \
  X(realpath, "realpath")                                                  \
  X(basename, "basename")                                                  \
  X(fspath, "fspath")                                                      \
  X(fsdecode, "fsdecode")                                                  \
  X(stat, "stat")                                                          \
  X(lstat, "lstat")                                                        \
  X(curdir, "curdir")                                                      \
  X(fstat, "fstat")                                                        \
  X(st_mode, "st_mode")                                                    \
  X(st_nlink, "st_nlink")                                                  \
  X(st_uid, "st_uid")                                                      \
  X(st_gid, "st_gid")                                                      \
  X(st_dev, "st_dev")                                                      \
  X(st_ino, "st_ino")                                                      \
  X(st_size, "st_size")                                                    \
  X(close, "close")                                                        \
  X(read, "read")                                                          \
  X(write, "write")                                                        \
  X(ftruncate, "ftruncate")                                                \
  X(listdir, "listdir")                                                    \
  X(getpid, "getpid")                                                      \
  X(geteuid, "geteuid")                                                    \
  X(fsync, "fsync")                                                        \
  X(fchmod, "fchmod")                                                      \
  X(fchown, "fchown")                                                      \
  X(listxattr, "listxattr")                                                \
  X(getxattr, "getxattr")                                                  \
  X(setxattr, "setxattr")                                                  \
  X(removexattr, "removexattr")                                            \
  X(replace, "replace")                                                    \
  X(remove, "remove")                                                      \
  X(lseek, "lseek")                                                        \
  X(dir_fd, "dir_fd")                                                      \
  X(src_dir_fd, "src_dir_fd")                                              \
  X(dst_dir_fd, "dst_dir_fd")                                              \
  X(follow_symlinks, "follow_symlinks")                                    \
  X(closefd, "closefd")                                                    \
  X(environ_, "environ")                                                   \
  X(get, "get")                                                            \
  X(isabs, "isabs")                                                        \
  X(expanduser, "expanduser")                                              \
  X(makedirs, "makedirs")                                                  \
  X(mkdir, "mkdir")                                                        \
  X(exist_ok, "exist_ok")                                                  \
  X(readlines, "readlines")                                                \
  X(writelines, "writelines")                                              \
  X(flush, "flush")                                                        \
  X(getvalue, "getvalue")                                                  \
  X(encoding, "encoding")                                                  \
  X(endswith, "endswith")                                                  \
  X(rstrip, "rstrip")                                                      \
  /* Attributes of OSError, and the in-memory files of io. */              \
  X(errno_, "errno")                                                       \
  X(filename, "filename")                                                  \
  X(filename2, "filename2")                                                \
  X(io, "io")                                                              \
  X(BytesIO, "BytesIO")                                                    \
  X(TextIOWrapper, "TextIOWrapper")                                        \
  /* Texts. */                                                             \
  X(read_mode, "r")                                                        \
  X(write_mode, "w")                                                       \
  X(create_mode, "x")                                                      \
  X(newline, "\n")                                                         \
  X(meipass, "_MEIPASS")                                                   \
  X(index_html, "index.html")

// Interned strings are immortal: the pointers are borrowed from the interpreter and stay valid, and
// the interpreter guard admits one interpreter per process, so one state serves the one module.
struct ModuleState {
#define ADD_STRATEGY_TALL_HERON_FIELD(field, text) PyObject* field = nullptr;
  ADD_STRATEGY_TALL_HERON_NAMES(ADD_STRATEGY_TALL_HERON_FIELD)
#undef ADD_STRATEGY_TALL_HERON_FIELD
};

// Valid from the start of the module's execution on.
const ModuleState& state() noexcept;

// The os module as the module's load imported it, borrowed: the patcher's file operations go
// through it, whatever the host later binds to the name os in the module's namespace (which the
// published function never reads). Valid once the load has imported it.
PyObject* own_os() noexcept;

}  // namespace registration
