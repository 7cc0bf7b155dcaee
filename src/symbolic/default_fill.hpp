// The value a missing value is filled with: a field's stored default, as
// the value spec hands a stored default out for one use (containers,
// dataclass instances and marked values deep-copied; scalars and plain
// objects as they are), so that no two containers share a mutable default
// and nothing a container does to its value reaches the spec's own.
#pragma once
#include <Python.h>

#include "../names.hpp"
#include "../typing/value_spec/spec_probes.hpp"

namespace vn::symbolic::default_fill {

// The copy rule past its scalar test; `taken` is released. A new
// reference, or nullptr with the error set (a failed copy).
PyObject* hand_out_taking(PyObject* taken) noexcept;

// `stored` as handed out for one use. A new reference, or nullptr with the
// error set.
inline PyObject* hand_out(PyObject* stored) noexcept {
  Py_INCREF(stored);
  return typing::value_spec::is_scalar_value(stored) ? stored : hand_out_taking(stored);
}

// `field.default_value` as handed out for one use. A new reference, or
// nullptr with the error set.
inline PyObject* field_default(PyObject* field) noexcept {
  PyObject* stored = get_attr(field, Name::default_value);
  if (!stored || typing::value_spec::is_scalar_value(stored)) return stored;
  return hand_out_taking(stored);
}

}  // namespace vn::symbolic::default_fill
