// `Schema`: the ordered map from key specs to fields that validates dicts
// and describes the classes of symbolic objects. Its state, its native
// constructor and the services other units use.
#pragma once
#include <Python.h>

#include <optional>

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "../value_spec/schema_link.hpp"
#include "caches.hpp"

namespace vn::typing::schema {

// Everything a schema is built from; replaced whole by a deep copy.
struct SchemaState {
  MetaPtr caches;
  Ref fields;         // dict key spec -> field, declaration order
  Ref name;           // None when not given
  Ref description;    // None when not given
  Ref metadata;
  Ref dynamic_field;  // None when there is none
  bool allow_nonconst_keys = false;
};

// Optional arguments of the native constructor: null = not given.
struct NewArgs {
  PyObject* fields;
  PyObject* name = nullptr;
  PyObject* base_schema_list = nullptr;
  PyObject* description = nullptr;
  bool allow_nonconst_keys = false;
  PyObject* metadata = nullptr;
  PyObject* for_cls = nullptr;
};

struct Schema {
  PyObject_HEAD
  Ref fields;
  Ref name;
  Ref description;
  Ref metadata;
  Ref dynamic_field;
  MetaCell caches;
  bool allow_nonconst_keys;
  HoldCounter hold;

  static PyTypeObject* type() noexcept;
  // An instance of the class or a subclass.
  static bool check(PyObject* o) noexcept;
  // An instance of exactly the class.
  static bool exact(PyObject* o) noexcept;
  static Schema* cast(PyObject* o) noexcept { return reinterpret_cast<Schema*>(o); }

  // The native constructor: the state, or nullopt with the error set.
  static std::optional<SchemaState> new_state(const NewArgs& a) noexcept;
  // A new object of `type` (the class when null) holding `state`.
  static PyObject* wrap(SchemaState&& state, PyTypeObject* type = nullptr) noexcept;
  // Replaces the whole state; the caller holds the schema exclusively or
  // owns it alone.
  void assign(SchemaState&& state) noexcept;

  // The first field whose key spec is not constant: a new reference (None
  // when there is none), or nullptr with the error set.
  static PyObject* detect_dynamic_field(PyObject* fields) noexcept;

  // The merge of several schemas into a new state.
  static std::optional<SchemaState> merge(PyObject* schema_list, PyObject* name,
                                          PyObject* description) noexcept;
  // The base's fields and metadata merged under `fields` and `metadata`
  // through the host's topology merge: 0 with both outputs set, or -1.
  static int merge_fields(PyObject* fields, PyObject* metadata, bool allow_nonconst_keys,
                          PyObject* base, Ref& out_fields, Ref& out_metadata) noexcept;

  // Groups `keys` by the key spec that accepts them: the groups dict and the
  // unmatched list, or -1. The receiver is held by the caller.
  int resolve_inner(PyObject* keys, Ref& groups, Ref& unmatched) const noexcept;

  // The current caches (a snapshot that stays valid after a later swap).
  MetaPtr meta() const noexcept { return caches.get(); }
};

// The hold counter of a schema object.
HoldCounter& schema_hold(PyObject* self) noexcept;

// The stored constant bulk check as a new tuple reference, or nullptr (no
// error) when it is None. The caller holds the schema shared while it reads
// the value it passes.
PyObject* const_bulk_check_bound(PyObject* value) noexcept;

}  // namespace vn::typing::schema
