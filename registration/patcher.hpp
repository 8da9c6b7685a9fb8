// registration/patcher.hpp: the body of add_code_after_line, behind the entry in module.cpp.
#pragma once

#include "capi/args.hpp"

namespace registration {

// Inserts args[1] after the first line of the file args[0] that contains args[2], reporting every
// outcome on standard output; returns None. Only a failure that is no Exception leaves it.
capi::Ref run_add_code_after_line(PyObject* module, const capi::Args<3>& args);

}  // namespace registration
