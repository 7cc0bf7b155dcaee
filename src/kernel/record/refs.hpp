// The kernel's inferential test: the cheap leaf check of a record field
// read. (The symbolic side's own tests are the capability markers.)
#pragma once
#include <Python.h>

namespace vn::kernel::refs {

// Whether the value's type, searched along its method resolution order,
// has an attribute "infer" (no descriptor is called; a metaclass attribute
// does not count). Never fails: when the name cannot be made, False.
bool is_inferential(PyObject* value) noexcept;

}  // namespace vn::kernel::refs
