// registration/wide.hpp: a path as Windows takes it, for the Windows parts of the page's file.
#pragma once

#include "capi/error.hpp"

namespace registration {

// Cannot run Python code beyond an os.PathLike's __fspath__. The path `named` (a str, bytes or an
// os.PathLike) as a wide string, freed on leaving.
class WidePath {
 public:
  explicit WidePath(PyObject* named) {
    PyObject* decoded = nullptr;
    if (!PyUnicode_FSDecoder(named, &decoded)) throw capi::PythonError{};
    const capi::Ref owned = capi::Ref::steal(decoded);
    text_ = PyUnicode_AsWideCharString(owned.get(), nullptr);
    if (!text_) throw capi::PythonError{};
  }
  WidePath(const WidePath&) = delete;
  WidePath& operator=(const WidePath&) = delete;
  ~WidePath() { PyMem_Free(text_); }

  const wchar_t* get() const noexcept { return text_; }

 private:
  wchar_t* text_ = nullptr;
};

}  // namespace registration
