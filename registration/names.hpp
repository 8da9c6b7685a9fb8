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
    {"Add_strategy_Tall_Heron.add_code_after_line", "registration/patcher.cpp"},
    {{{"file_path", &AddCodeAfterLineArgs::file_path},
      {"code_to_add", &AddCodeAfterLineArgs::code_to_add},
      {"target_line", &AddCodeAfterLineArgs::target_line}}}};

// Interned strings are immortal: the pointers are borrowed from the interpreter and stay valid, and
// the interpreter guard admits one interpreter per process, so one state serves the one module.
struct ModuleState {
  // Names in the module's namespace, and the built-ins its code calls.
  PyObject *os, *sys, *add_code_after_line, *dunder_file, *getattr, *open, *print;
  // Attributes of os, os.path and files.
  PyObject *path, *abspath, *dirname, *join, *realpath, *basename, *fspath, *fsdecode, *stat,
      *lstat, *st_mode, *st_nlink, *st_uid, *st_gid, *o_wronly, *close, *listdir, *getpid, *fsync,
      *chmod, *chown, *replace, *remove, *readlines, *writelines, *flush, *fileno, *encoding,
      *endswith, *rstrip;
  // Attributes of OSError, and the in-memory files of io.
  PyObject *errno_, *filename, *filename2, *io, *BytesIO, *TextIOWrapper;
  // Texts.
  PyObject *read_mode, *write_mode, *create_mode, *newline, *meipass, *index_html;
};

// Valid from the start of the module's execution on.
const ModuleState& state() noexcept;

}  // namespace registration
