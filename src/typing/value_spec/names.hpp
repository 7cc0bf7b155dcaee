// Interned attribute and keyword names the value-spec engine looks up on
// Python objects, each made once per process on first use.
#pragma once
#include <Python.h>

namespace vn::typing::value_spec {

enum class Name : int {
  apply, allow_partial, annotation, child_transform, cls, custom_apply, fields, forward_refs,
  inplace, items, match, pattern, regex, resolved, root_path, skip_user_transform, update,
  add, value, value_type, value_type_private, values, vn_accept, dataclass_fields, copy,
  deepcopy, is_compatible, name, dunder_name, sym_partial,
  Count
};

// The interned str (borrowed), or nullptr with the error set.
PyObject* name(Name n) noexcept;

// getattr(obj, name) as a new reference.
inline PyObject* get_attr(PyObject* obj, Name n) noexcept {
  PyObject* s = name(n);
  return s ? PyObject_GetAttr(obj, s) : nullptr;
}

}  // namespace vn::typing::value_spec
