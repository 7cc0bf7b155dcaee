// Attribute probes by names interned once per process: whether an object, or
// a value's class, has an attribute (class markers such as
// `__vorn_str_key__`, protocol methods such as `__getitem__`).
#pragma once
#include <Python.h>

#include "ref.hpp"
#include "set_once.hpp"

namespace vn {

// hasattr(obj, name), with `name` interned into `cell` on first use: 1 (the
// attribute in `out` when given), 0 when absent, -1 for any error other than
// AttributeError.
int has_attr(PyObject* obj, SetOnceObj& cell, const char* name, Ref* out = nullptr) noexcept;

// The same on the value's class, so an instance attribute never counts.
inline int type_has_attr(PyObject* value, SetOnceObj& cell, const char* name, Ref* out = nullptr) noexcept {
  return has_attr(reinterpret_cast<PyObject*>(Py_TYPE(value)), cell, name, out);
}

}  // namespace vn
