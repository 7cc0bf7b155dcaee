// Field: binds one key spec to one value spec, with a description, free
// metadata, the declaring class (origin), a validator, a wire-layer alias,
// an assign policy and six enable flags. The native class `Field` of the
// module; final, not collected by the cyclic GC.
//
// Every writer of the key spec, the value spec, the validator, the assign
// policy, `enable_init` or `enable_validation` drops the field's cached
// classification (invalidate_meta); holders of an older record keep it.
//
// Conventions: the interpreter lock is held; PyObject* parameters are
// borrowed; PyObject* results are new references, nullptr with the error
// set; int results are 0 / 1 (0 for success) or -1 with the error set.
#pragma once
#include <Python.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "../hold.hpp"
#include "../ref.hpp"

namespace vn::typing::field {

// A flag that may be unset: unset falls back to `enable_init`.
enum class OptBool : int8_t { Unset = -1, False = 0, True = 1 };

// The per-field classification record, built by the classification from
// the field and its value spec; immutable once built.
struct FieldMeta;

// The classification cache of one field (last writer wins).
using MetaCache = CacheCell<std::shared_ptr<const FieldMeta>>;

// The state of a field. Every Ref except `assign` is non-empty (None stands
// for "absent"); `assign` is an exact str, or empty for no policy. After
// the constructor `metadata` is a dict, but the raw setters may store any
// object: readers check its type.
struct FieldState {
  Ref key_spec;
  Ref value_spec;
  Ref description;
  Ref origin;
  Ref metadata;
  Ref validator;
  Ref alias;
  Ref assign;
  bool enable_init = true;
  OptBool enable_repr = OptBool::Unset;
  OptBool enable_compare = OptBool::Unset;
  OptBool enable_hash = OptBool::Unset;
  OptBool enable_clone = OptBool::Unset;
  OptBool enable_validation = OptBool::Unset;

  // A flag as the public getters answer it (unset -> enable_init).
  bool resolved(OptBool f) const noexcept { return f == OptBool::Unset ? enable_init : f == OptBool::True; }
  // Takes the six flags of `o`: another state, or the constructor's FieldArgs.
  template <class F>
  void take_flags(const F& o) noexcept {
    enable_init = o.enable_init;
    enable_repr = o.enable_repr;
    enable_compare = o.enable_compare;
    enable_hash = o.enable_hash;
    enable_clone = o.enable_clone;
    enable_validation = o.enable_validation;
  }
};

struct FieldObject {
  PyObject_HEAD
  FieldState state;  // read and written under `hold`
  HoldCounter hold;
  MetaCache meta;    // its own lock, independent of `hold`
  // The value spec is this field's own deep copy, shared with nobody: set by
  // own_value_spec, cleared when the spec is replaced from outside (`_value`)
  // or handed to a shallow copy. Extension narrows the spec in place only
  // while it is owned.
  std::atomic<bool> owns_value_spec;
};

// The class (borrowed; made on first use), or nullptr with the error set.
PyTypeObject* field_type() noexcept;
// Whether `obj` is a native Field (the class is final).
bool is_field(PyObject* obj) noexcept;
inline FieldObject* as_field(PyObject* obj) noexcept { return reinterpret_cast<FieldObject*>(obj); }

// A copy of the whole state (new references, same flags), read under one
// shared hold of `field` (a conflict is the internal error). False with the
// error set.
bool read_state(PyObject* field, FieldState& out) noexcept;
// The key spec / value spec under a short shared hold (internal error on a conflict).
PyObject* key_spec_of(PyObject* field) noexcept;
PyObject* value_spec_of(PyObject* field) noexcept;

// The native constructor's arguments: borrowed, nullptr = absent.
struct FieldArgs {
  PyObject* key_spec = nullptr;     // a key spec, or a str made one by key_spec_cls.from_str
  PyObject* value_spec = nullptr;
  PyObject* description = nullptr;
  PyObject* metadata = nullptr;
  PyObject* origin = nullptr;
  PyObject* assign = nullptr;       // a str
  PyObject* alias = nullptr;
  bool enable_init = true;
  OptBool enable_repr = OptBool::Unset;
  OptBool enable_compare = OptBool::Unset;
  OptBool enable_hash = OptBool::Unset;
  OptBool enable_clone = OptBool::Unset;
  OptBool enable_validation = OptBool::Unset;
};
// Checks the arguments and makes a new Field (key via from_str, key-spec
// test, metadata rule, alias rule).
PyObject* new_field(const FieldArgs& args) noexcept;

// Field.apply: the value spec's `apply`, then `transform_fn(path, field,
// value)`, then the validator (skipped for a missing value; its error
// re-raised with the path suffix).
struct ApplyArgs {
  bool allow_partial = false;
  bool inplace = true;
  PyObject* transform_fn = nullptr;  // nullptr: none
  PyObject* root_path = nullptr;     // nullptr: none
};
PyObject* apply(PyObject* field, PyObject* value, const ApplyArgs& args) noexcept;
// The last step of Field.apply on its own: the native field's validator on
// `value`, skipped for a missing value; its error re-raised with the path
// suffix of `root_path` (null: none). 0, or -1.
int run_validator(PyObject* field, PyObject* value, PyObject* root_path) noexcept;
// The path of a check's error, built only when the check fails: `build(arg)`
// gives a new reference, or nullptr with the error set.
struct LazyPath {
  PyObject* (*build)(const void* arg) noexcept;
  const void* arg;
};
// The validator step of Field.apply for a value a container walk settled
// without calling the field (what the field's value spec returns): run as
// the walk's child call of the field's apply would run it (a check of a
// made value covers it alike), skipped for a missing value. The path is
// built only for its error. 0, or -1.
int run_element_validator(PyObject* field, PyObject* value, const LazyPath& path) noexcept;
// Field.extend (base_field must be a Field); returns the field itself.
PyObject* extend(PyObject* field, PyObject* base_field) noexcept;
// Field equality: 1 / 0, or -1 with the error set.
int equals(PyObject* field, PyObject* other) noexcept;

// Copy-on-write of the value spec: the field stores copy.deepcopy of it and
// drops its classification. 0, or -1 with the error set.
int own_value_spec(PyObject* field) noexcept;

// `field.assign` of a native Field as the attribute read answers it: the
// policy str or None (the read's hold and recursion guard, no lookup).
PyObject* assign_of(PyObject* field) noexcept;

// Drops the cached classification of a native field (other objects: no-op).
void invalidate_meta(PyObject* field) noexcept;

// Whether a default holds the missing value anywhere inside dicts (values),
// lists and tuples; depth counted against the recursion limit.
int default_carries_missing(PyObject* value) noexcept;
// Whether `field.validator` is not None: read from a native field's state
// (one load, no call), by name from any other object.
int field_has_validator(PyObject* field) noexcept;

// The native class, stored when the module registers it (null before): the
// walks below test a field's class against it inline.
inline std::atomic<PyTypeObject*> g_native_field_class{nullptr};

// Whether a native field has a validator, read in place: 1 / 0; -1 when it
// cannot be read so (another object, or a field a writer holds), for the
// caller to ask `element_has_validator` or to decline.
inline int native_has_validator(PyObject* field) noexcept {
  if (!field || Py_TYPE(field) != g_native_field_class.load(std::memory_order_relaxed)) return -1;
  FieldObject* f = as_field(field);
  if (f->hold.is_exclusive()) return -1;
  return f->state.validator.get() != Py_None;
}

// A native field's value spec, read in place for an identity test
// (borrowed, never to be kept); null when it cannot be read so (another
// object, or a field a writer holds).
inline PyObject* native_value_spec(PyObject* field) noexcept {
  if (!field || Py_TYPE(field) != g_native_field_class.load(std::memory_order_relaxed)) return nullptr;
  FieldObject* f = as_field(field);
  return f->hold.is_exclusive() ? nullptr : f->state.value_spec.get();
}

// The value spec that the element field `field` of a container spec
// applies now, for a walk of that container spec, which took `built` when
// it was made: a native field's own (user code may have replaced it
// since), else `built`. Borrowed.
inline PyObject* applied_value_spec(PyObject* field, PyObject* built) noexcept {
  PyObject* now = native_value_spec(field);
  return now ? now : built;
}

// `element_has_validator`, and the value spec the element field applies
// now (`applied_value_spec`: `spec`, which holds `built`, takes a native
// field's own in its place, held for the walk), from one in-place read of a
// native field. 1 / 0, or -1.
int element_validator_lookup(PyObject* field) noexcept;
inline int element_rule(PyObject* field, PyObject* built, PyObject*& spec, Ref& held) noexcept {
  spec = built;
  if (!field || Py_TYPE(field) != g_native_field_class.load(std::memory_order_relaxed)) {
    return field ? element_validator_lookup(field) : 0;
  }
  FieldObject* f = as_field(field);
  if (f->hold.is_exclusive()) return element_validator_lookup(field);
  if (f->state.validator.get() != Py_None) return 1;
  PyObject* now = f->state.value_spec.get();
  if (now && now != built) {
    held = Ref::borrow(now);
    spec = now;
  }
  return 0;
}

// The road of `element_has_validator` for what the inline read leaves.
int element_validator_lookup(PyObject* field) noexcept;

// Whether the element field of a container walk (a List's element, a
// Tuple's, a Dict's open-string field) has a validator. Walks ask it each
// time they run, so a validator set after the spec was built counts. Null,
// or another object without a `validator` attribute, has none. 1 / 0, or -1.
inline int element_has_validator(PyObject* field) noexcept {
  int native = native_has_validator(field);
  return native >= 0 ? native : element_validator_lookup(field);
}

// Adds the class `Field` to the module.
int register_field(PyObject* module) noexcept;

}  // namespace vn::typing::field
