// The schema drivers: one field value at a time, shared by the roads of
// Schema.apply, the open plan and the native validation of constructor
// arguments. PyObject* parameters are borrowed (null = absent); PyObject*
// results are new references, nullptr with the error set; int results are
// 0 or -1 with the error set.
#pragma once
#include <Python.h>

#include "../../ref.hpp"
#include "funnel_link.hpp"

namespace vn::typing::schema {

// Per-value options of funnel_field_value.
struct FunnelOptions {
  PyObject* child_transform = nullptr;
  bool bypass = false;
  bool inplace = true;
  bool symbolic_default = true;
};

// A produced field value and whether it needs no wrapping or adoption.
struct FieldValue {
  Ref value;
  bool proven_scalar = false;
};

namespace drivers {

// field.apply(value, allow_partial=, transform_fn=, root_path=, inplace=).
PyObject* call_field_apply(PyObject* field, PyObject* value, bool allow_partial, PyObject* transform_fn,
                           PyObject* root_path, bool inplace) noexcept;

}  // namespace drivers

// schema.apply(value, allow_partial=, child_transform=, root_path=, inplace=),
// by name: the value-spec engine's way into a Dict spec's schema.
PyObject* schema_apply(PyObject* schema, PyObject* value, bool allow_partial, PyObject* child_transform,
                       PyObject* root_path, bool inplace) noexcept;

// value_spec.apply(value, allow_partial=, root_path=, inplace=).
PyObject* spec_apply(PyObject* value_spec, PyObject* value, bool allow_partial, PyObject* root_path,
                     bool inplace) noexcept;
// value_spec.materialize_default(allow_partial=).
PyObject* materialize_default(PyObject* value_spec, bool allow_partial) noexcept;
// The default a fill hands an absent `field` (classified as `f`): a frozen
// spec's stored value itself (what its frozen rule hands out), else
// materialize_default's.
PyObject* field_default(PyObject* field, const FieldMeta& f, bool allow_partial) noexcept;

// The value for an absent field.
PyObject* missing_fill(const FieldMeta& f, PyObject* field, bool allow_partial, PyObject* child_transform,
                       PyObject* key, PyObject* root_path, bool inplace) noexcept;

// Validates one present value through the funnel (Field.apply for what it
// defers); `out` gets the value to store.
int funnel_field_value(PyObject* field, const FieldMeta& meta, PyObject* key, PyObject* value,
                       const FieldApplyContext& ctx, const FunnelOptions& opts, FieldValue& out) noexcept;

// What to store for a container the funnel built natively (its Wrap
// outcome): the container itself, the child transform's result, or a
// symbolic node from the wrap-node builder; `out.proven_scalar` as for any
// funnel result.
int wrap_field_value(PyObject* field, const FieldMeta& meta, PyObject* key, PyObject* w,
                     const FieldApplyContext& ctx, const FunnelOptions& opts, FieldValue& out) noexcept;

// Applies one constant field: reads its key text from `source` (a dict) and
// writes the result into `target`.
int apply_const_field_inplace(PyObject* target, PyObject* source, PyObject* field, const FieldApplyContext& ctx,
                              bool inplace) noexcept;

// KeyError for the keys of dict_obj.keys() not in `allowed`, listed sorted.
int raise_if_extra_keys(PyObject* allowed, PyObject* dict_obj, PyObject* root_path) noexcept;
// KeyError "Keys {} are not allowed in Schema. (parent='{}')" for the list as given.
int raise_keys_not_allowed(PyObject* keys, PyObject* root_path) noexcept;

// How `field` made a value: the partial flag and the transform (null: none)
// it ran with, and the value it was handed (null: a default filled in).
struct MadeWith {
  bool allow_partial = false;
  PyObject* transform = nullptr;
  PyObject* given = nullptr;
};

// schema_set_if_changed into a mapping that is not exactly a dict, whose
// item write may run code (a symbolic dict's write-back, for one).
int set_in_mapping(PyObject* dict_obj, PyObject* key, PyObject* value, PyObject* field, const FieldMeta& meta,
                   const MadeWith& with) noexcept;

// dict_obj[key] = value unless the key already holds this very object;
// `field` (classified as `meta`) gave the value as `with` says. Inline, so
// that a plain dict's road never builds `with`: only a write-back reads it.
inline int schema_set_if_changed(PyObject* dict_obj, PyObject* key, PyObject* value, PyObject* field,
                                 const FieldMeta& meta, const MadeWith& with) noexcept {
  if (!PyDict_CheckExact(dict_obj)) return set_in_mapping(dict_obj, key, value, field, meta, with);
  // One lookup answers both the containment test and the stored value.
  PyObject* old = nullptr;
  int r = PyDict_GetItemRef(dict_obj, key, &old);
  Ref held = Ref::steal(old);
  if (r < 0) return -1;
  return r && old == value ? 0 : PyDict_SetItem(dict_obj, key, value);
}

// Whether `value` is the missing value: 1 / 0, or -1 (bridge not installed).
int is_missing(PyObject* value) noexcept;

}  // namespace vn::typing::schema
