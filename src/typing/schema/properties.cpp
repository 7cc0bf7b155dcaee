// The read-only properties of Schema and its raw cache getters. Each reads
// under a shared hold and returns the stored object itself.
#include <type_traits>

#include "../../entry.hpp"
#include "entries.hpp"
#include "mod.hpp"

namespace vn::typing::schema {

namespace {

// Turns the stored state of a schema into Python getters and lists them in one table. `prop` and
// `allow_nonconst_keys` read members of the Schema object itself, while `cache` first fetches the
// schema's current caches and picks one member from them. The member is a template argument, so
// each property gets its own function without a closure.
template <Ref Schema::*M>
PyObject* prop(PyObject* self) noexcept {
  return new_ref_or_none(Schema::cast(self)->*M);
}

PyObject* allow_nonconst_keys(PyObject* self) noexcept {
  return PyBool_FromLong(Schema::cast(self)->allow_nonconst_keys);
}

// A field of the current caches; None while there are none.
template <class T, T SchemaMeta::*M>
PyObject* cache(PyObject* self) noexcept {
  // The caches are fetched once, so the null test and the read below concern the same set.
  MetaPtr m = Schema::cast(self)->meta();
  if (!m) Py_RETURN_NONE;
  // A bool member is no Python object and must be converted. The choice is made at compile time,
  // because neither branch would suit the other's type.
  if constexpr (std::is_same_v<T, bool>) {
    return PyBool_FromLong((*m).*M);
  } else {
    return new_ref_or_none((*m).*M);
  }
}

}  // namespace

namespace entries {

// Some names share one getter, so `fields` and `_fields` give the same dict object. The row of
// nulls ends the table, so new rows go above it.
PyGetSetDef kGetSet[] = {
    property_def<prop<&Schema::fields>, Reader>("fields", "The dict from key spec to field, in declaration order."),
    property_def<prop<&Schema::fields>, Reader>("_fields", "The fields dict."),
    property_def<prop<&Schema::name>, Reader>("name", "The schema's name, or None."),
    property_def<prop<&Schema::description>, Reader>("description", "The schema's description, or None."),
    property_def<prop<&Schema::metadata>, Reader>("metadata", "The schema's metadata."),
    property_def<prop<&Schema::dynamic_field>, Reader>("dynamic_field",
                                                       "The first field with a non-constant key, or None."),
    property_def<allow_nonconst_keys, Reader>("allow_nonconst_keys", "Whether non-constant keys are allowed."),
    property_def<allow_nonconst_keys, Reader>("_allow_nonconst_keys", "Whether non-constant keys are allowed."),
    property_def<cache<bool, &SchemaMeta::has_const_keys>, Reader>("_has_const_keys",
                                                                   "Whether the schema has constant keys."),
    property_def<cache<bool, &SchemaMeta::has_nonconst_keys>, Reader>("_has_nonconst_keys",
                                                                      "Whether the schema has non-constant keys."),
    property_def<cache<Ref, &SchemaMeta::const_apply_fields>, Reader>(
        "_const_apply_fields", "(text, field, value spec) per constant field of an all-constant schema, or None."),
    property_def<cache<Ref, &SchemaMeta::const_bulk_check>, Reader>(
        "_const_bulk_check",
        "(text, value type) per constant field when all are eligible for the exact-type check, or None."),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace entries

}  // namespace vn::typing::schema
