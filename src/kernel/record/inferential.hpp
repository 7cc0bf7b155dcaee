// The kernel's inferential test: the cheap leaf check of a record field
// read. It differs from the capability marker `markers::is_inferential`,
// which also passes primitives over, counts a metaclass attribute and
// returns lookup errors; the name says which rule a caller gets.
#pragma once
#include <Python.h>

namespace vn::kernel::record {

// Whether the value's type, searched along its method resolution order,
// has an attribute "infer" (no descriptor is called; a metaclass attribute
// does not count). Never fails: when the name cannot be made, False.
bool is_inferential_by_mro(PyObject* value) noexcept;

}  // namespace vn::kernel::record
