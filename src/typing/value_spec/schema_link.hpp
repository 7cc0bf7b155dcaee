// The seam to the schema: the schema entry points the value specs call (the
// class tests, the constant bulk check, the direct apply and the
// registration). The value specs own this header and the schema, a layer
// above, implements it; it declares no schema state, so the value-spec layer
// includes none of the schema's headers.
#pragma once
#include <Python.h>

#include <cstdint>

namespace vn::typing::schema {

// The Schema class, made on first use: nullptr with the error set.
PyTypeObject* schema_type() noexcept;
// An instance of Schema or a subclass.
bool is_schema(PyObject* o) noexcept;
// An instance of exactly Schema.
bool is_exact_schema(PyObject* o) noexcept;

// The bulk check of a native schema read under a short shared hold: a new
// tuple reference, nullptr without an error for none, nullptr with the
// internal hold-conflict error when the schema is held exclusively.
PyObject* read_const_bulk_check(PyObject* schema) noexcept;

struct ApplyRequest {
  bool allow_partial = false;
  PyObject* child_transform = nullptr;  // borrowed; null = none
  PyObject* root_path = nullptr;        // borrowed; null = none
  int8_t respect_raw_storage = -1;      // -1 None, 0 False, 1 True
  bool inplace = true;
};

// `schema.apply(...)` as the method call runs it, for a schema of exactly
// the native class (`is_exact_schema`; nothing can replace its `apply`): the
// receiver hold and the recursion guard of the call, without the method
// lookup and keyword binding.
PyObject* apply_exact_schema(PyObject* schema, PyObject* dict_obj, const ApplyRequest& req) noexcept;

// The general road of `apply_exact_schema` over the entry of the symbolic
// dict `dict_obj` at `key` alone, as the apply over the whole dict runs it
// (the key's field, its transform, the write-back): no keys check, no fill
// of the absent constant fields. 0, or -1.
int apply_exact_schema_entry(PyObject* schema, PyObject* dict_obj, PyObject* key, const ApplyRequest& req) noexcept;

// `schema.get_field(key)` as the method call runs it, for a schema of exactly
// the native class: the receiver hold and the recursion guard of the call.
PyObject* get_field_exact_schema(PyObject* schema, PyObject* key) noexcept;

// Adds the `Schema` class to the module.
int register_schema(PyObject* module) noexcept;

}  // namespace vn::typing::schema
