// The pretty-printer `format`.
#pragma once
#include <Python.h>

namespace vn::formatting {

// The module's own `format` function object (borrowed), or nullptr with the
// internal error "format fn not initialized".
PyObject* format_fn() noexcept;

}  // namespace vn::formatting
