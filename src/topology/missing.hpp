// The absent-value marker and its process-wide canonical instance.
#pragma once
#include <Python.h>

namespace vn::topology {

PyTypeObject* missing_type() noexcept;
// The canonical instance (borrowed; nullptr with the error set).
PyObject* missing_singleton() noexcept;

// Adds the class (after KeyPath and KeyPathSet) and, separately, the function.
int register_missing_class(PyObject* module) noexcept;
int register_missing_singleton_fn(PyObject* module) noexcept;

}  // namespace vn::topology
