// Key-value list rendering `kvlist_str`: the constructor-like texts of the
// system's own classes (a label, then the non-default fields in brackets).
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::formatting {

// Calls the module's own `kvlist_str(*args, **kwargs)` (both borrowed, not
// changed; kwargs may be null) and returns the text as a new str reference,
// or nullptr.
PyObject* call_kvlist_str(PyObject* args, PyObject* kwargs) noexcept;

// Fills the cell of the module's own `kvlist_str` (the first value stays).
void offer_kvlist_fn(Ref fn) noexcept;

}  // namespace vn::formatting
