// Key-value list rendering `kvlist_str`.
#pragma once
#include <Python.h>

namespace vn::formatting {

// Calls the module's own `kvlist_str(*args, **kwargs)` (both borrowed, not
// changed) and returns the text as a new str reference, or nullptr.
PyObject* call_kvlist_str(PyObject* args, PyObject* kwargs) noexcept;

}  // namespace vn::formatting
