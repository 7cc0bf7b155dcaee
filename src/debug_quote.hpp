// The quoted debug form of a text, used where a message shows a name
// exactly: in double quotes, with `\"`, `\\`, `\n`, `\r`, `\t`, `\0`, and
// `\u{..}` (lowercase hex) for every other control character.
#pragma once
#include <Python.h>

namespace vn {

// A new str, or nullptr with the error set; `text` must be a str.
PyObject* debug_quoted(PyObject* text) noexcept;

}  // namespace vn
