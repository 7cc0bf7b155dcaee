// Tests on the values a record cell holds: the kernel's inferential test
// (the cheap leaf check of a field read) and the tree-need test of an
// inferential value.
#pragma once
#include <Python.h>

namespace vn::kernel::refs {

// Whether the value's type, searched along its method resolution order,
// has an attribute "infer" (no descriptor is called; a metaclass attribute
// does not count). Never fails: when the name cannot be made, False.
bool is_inferential(PyObject* value) noexcept;

// The symbolic side's inferential test: False for a primitive, else
// whether `type(value)` has the attribute "infer" by an ordinary lookup
// (metaclass included). 1 / 0, or -1 with the error set.
int marker_is_inferential(PyObject* value) noexcept;

// Whether an inferential value needs the symbolic tree: True when its type
// has no `needs_topo`, else the truth of `type(value).needs_topo(value)`.
// 1 / 0, or -1 with the error set.
int inferential_needs_topo(PyObject* value) noexcept;

}  // namespace vn::kernel::refs
