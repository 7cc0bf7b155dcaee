// Schema.apply: validating and transforming a dict against a schema on one
// of three roads (all-constant, open plan, general).
#pragma once
#include <Python.h>

#include <cstdint>

#include "../value_spec/schema_link.hpp"
#include "caches.hpp"
#include "drivers.hpp"

namespace vn::typing::schema {

using open_plan::OpenSchemaPlan;

// Schema::apply on `dict_obj`; the caller holds the schema shared. The
// applied dict (the input itself when in place), or nullptr.
PyObject* apply_schema(PyObject* schema, PyObject* dict_obj, const ApplyRequest& req) noexcept;

// Whether a str key that names a constant by its text is the key the
// constant's own plain lookup finds: always for an exact str; for a str
// subclass only when it hashes and compares equal to its plain text (its
// own methods decide). A key it is not belongs to the other key specs, or
// is an extra key. 1 / 0, or -1.
int const_lookup_finds(PyObject* key) noexcept;

namespace open_plan {

// The schema's plan when it serves `dict_obj` (an exact dict whose keys
// are all str), else null (no error).
const OpenSchemaPlan* open_plan_for(const SchemaMeta& meta, PyObject* dict_obj) noexcept;
// Whether `key` is one of the plan's constant keys: 1 / 0. A non-str key
// or a text without a UTF-8 form is not one; -1 only for an error that may
// not be swallowed (never an Exception).
int key_in_plan_consts(const OpenSchemaPlan& plan, PyObject* key) noexcept;
// The plan road of Schema.apply, in place on `dict_obj`: 0 or -1.
int apply_plan_road(const OpenSchemaPlan& plan, PyObject* dict_obj, const FieldApplyContext& ctx,
                    bool inplace) noexcept;

// The value to store for one field of the plan; `value` may be null
// (absent); symbolic_default is -1 (None), 0 or 1.
int open_fill_value(PyObject* field, const FieldMeta& meta, PyObject* key, PyObject* value,
                    const FieldApplyContext& ctx, PyObject* child_transform, bool transform_is_scalar_identity,
                    int8_t symbolic_default, FieldValue& out) noexcept;

// Fills one constant field of the plan from `source` into `target`.
struct ValidateFieldsOpen {
  PyObject* source;
  const FieldApplyContext& ctx;
  PyObject* child_transform;
  bool transform_is_scalar_identity;
  int8_t symbolic_default;
  PyObject* target;

  int operator()(PyObject* field, bool& all_proven_scalar) const noexcept;
};

}  // namespace open_plan

}  // namespace vn::typing::schema
