// Creation and caching of the module's heap types. Each type object is made
// once per process and reused if the module is executed again.
#pragma once
#include <Python.h>

#include "set_once.hpp"

namespace vn {

// The type from `cell`, creating it from `spec` (with `bases`, may be null) on first use.
PyTypeObject* cached_type(SetOnceObj& cell, PyType_Spec* spec, PyObject* bases = nullptr) noexcept;

// Sets a class attribute even on an immutable type (used while building it).
int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept;

// Adds the type to the module under its own name.
int add_type(PyObject* module, PyTypeObject* type) noexcept;

}  // namespace vn
