// registration/insert.hpp: the body of add_code_after_line, behind the entry in module.cpp.
#pragma once

#include "registration/names.hpp"

namespace registration {

// Inserts args.code_to_add after the first line of the file args.file_path that contains
// args.target_line, reporting every outcome on standard output; returns None. Only a failure that
// is no Exception leaves it.
capi::Ref run_add_code_after_line(PyObject* module, const AddCodeAfterLineArgs& args);

}  // namespace registration
