// Attribute names, keyword names and keyword tuples the apply units use on
// fields, value specs, transforms and dicts, interned once per process.
#pragma once
#include <Python.h>

namespace vn::typing::schema {

enum class DName : int {
  apply, materialize_default, sym_getattr, get, keys, has_default, default_factory,
  vorn_scalar_identity, vorn_allow_partial, copy, deepcopy,
  kCount
};

// The interned name (borrowed), or nullptr with MemoryError.
PyObject* dname(DName n) noexcept;
// getattr(obj, name): a new reference or nullptr.
PyObject* get_dattr(PyObject* obj, DName n) noexcept;

// Keyword-name tuples of the by-name calls (borrowed), or nullptr.
enum class KwSet : int {
  field_apply,   // allow_partial, transform_fn, root_path, inplace
  spec_apply,    // allow_partial, root_path, inplace
  partial_only,  // allow_partial
  schema_apply,  // allow_partial, child_transform, root_path, inplace
  kCount
};
PyObject* kwnames(KwSet k) noexcept;

}  // namespace vn::typing::schema
