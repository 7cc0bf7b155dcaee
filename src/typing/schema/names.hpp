// Attribute and method names the schema units read on fields, key specs,
// value specs and host objects, interned once per process.
#pragma once
#include <Python.h>

namespace vn::typing::schema {

enum class Name : int {
  key, value, origin, set_origin, enable_init, validator, is_const, const_text, regex, match,
  fast_apply_info, is_eligible, value_type, is_inherit_marker, fields, metadata, name, is_compatible,
  keys, values, items, deepcopy,
  kCount
};

// The interned name (borrowed), or nullptr with MemoryError.
PyObject* name(Name n) noexcept;

// getattr(obj, name): a new reference or nullptr.
PyObject* get_attr(PyObject* obj, Name n) noexcept;

// obj.name() and obj.name(arg): a new reference or nullptr.
PyObject* call_method(PyObject* obj, Name n) noexcept;
PyObject* call_method(PyObject* obj, Name n, PyObject* arg) noexcept;

// The truth of getattr(obj, name): 1 / 0, or -1 with the error set.
int attr_truth(PyObject* obj, Name n) noexcept;

}  // namespace vn::typing::schema
