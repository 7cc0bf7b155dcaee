// The value a missing value is filled with: a field's stored default, as
// the value spec hands a stored default out for one use (containers,
// dataclass instances and marked values deep-copied; scalars and plain
// objects as they are), so that no two containers share a mutable default
// and nothing a container does to its value reaches the spec's own; a
// frozen field's stored value itself, which is what its frozen rule hands
// out.
#pragma once
#include <Python.h>

namespace vn::symbolic::default_fill {

// `field.default_value` as handed out for one use. A new reference, or
// nullptr with the error set.
PyObject* field_default(PyObject* field) noexcept;

}  // namespace vn::symbolic::default_fill
