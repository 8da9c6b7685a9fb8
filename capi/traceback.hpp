// capi/traceback.hpp: traceback entries named after our callables ("Tall_Heron.patterns",
// "init Tall_Heron"), added to the exception that is leaving an entry.
//
// One of the three private C-API uses of the project (the other two, in unwind.hpp, are public from
// 3.13 on): _PyTraceback_Add (declared in cpython/traceback.h for 3.12) builds a code object and
// frame with the given function name and chains a traceback entry onto the pending exception; the
// public API has no way to add an entry without running Python code. If it goes away (it moves to
// the internal headers in later versions), the replacement is a code object from PyCode_NewEmpty
// plus PyFrame_New and PyTraceBack_Here, which is all that it does.
#pragma once

#include "capi/ref.hpp"

namespace capi {

// Cannot run Python code beyond allocation. Needs a pending exception; keeps it unchanged.
inline void add_traceback_entry(const char* function_name, const char* file_name) {
  _PyTraceback_Add(function_name, file_name, 0);
}

}  // namespace capi
