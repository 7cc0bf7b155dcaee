// Field properties, public setters and the raw attributes the host writes
// while it builds classes.
#include <utility>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "internal.hpp"
#include "messages.hpp"

namespace vn::typing::field::detail {

namespace {

// One reference member, and whether writing it drops the classification.
struct RefMember {
  Ref FieldState::*member;
  bool drops_meta;
};
struct FlagMember {
  OptBool FieldState::*member;
  bool drops_meta;
};

const RefMember kKey{&FieldState::key_spec, true};
const RefMember kValue{&FieldState::value_spec, true};
const RefMember kDescription{&FieldState::description, false};
const RefMember kOrigin{&FieldState::origin, false};
const RefMember kMetadata{&FieldState::metadata, false};
const RefMember kValidator{&FieldState::validator, true};
const RefMember kAlias{&FieldState::alias, false};
const FlagMember kRepr{&FieldState::enable_repr, false};
const FlagMember kCompare{&FieldState::enable_compare, false};
const FlagMember kHash{&FieldState::enable_hash, false};
const FlagMember kClone{&FieldState::enable_clone, false};
const FlagMember kValidation{&FieldState::enable_validation, true};

// Drops the classification under a shared hold (internal error on a conflict).
int drop_meta(PyObject* self) noexcept {
  SharedHold h(hold_of(self), HoldPolicy::Internal);
  if (!h) return -1;
  invalidate_meta(self);
  return 0;
}

// Stores `v` under an exclusive hold; the old value is released after the
// hold, since freeing it may run Python code.
int store_ref(PyObject* self, Ref FieldState::*m, PyObject* v, HoldPolicy policy) noexcept {
  Ref old;
  ExclusiveHold h(hold_of(self), policy);
  if (!h) return -1;
  old = std::exchange(state_of(self).*m, Ref::borrow(v));
  return 0;
}

int no_deleter(PyObject* v) noexcept {
  if (v) return 0;
  PyErr_SetString(PyExc_AttributeError, msg::kNoDeleter);
  return -1;
}

PyObject* get_ref(PyObject* self, void* closure) {
  auto* m = static_cast<const RefMember*>(closure);
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  return h ? (state_of(self).*(m->member)).new_ref() : nullptr;
}

int set_ref(PyObject* self, PyObject* v, void* closure) {
  auto* m = static_cast<const RefMember*>(closure);
  if (no_deleter(v) < 0 || store_ref(self, m->member, v, HoldPolicy::Receiver) < 0) return -1;
  if (m == &kValue) as_field(self)->owns_value_spec.store(false);
  return m->drops_meta ? drop_meta(self) : 0;
}

PyObject* get_resolved(PyObject* self, void* closure) {
  auto* m = static_cast<const FlagMember*>(closure);
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  const FieldState& s = state_of(self);
  return PyBool_FromLong(s.resolved(s.*(m->member)));
}

PyObject* get_raw_flag(PyObject* self, void* closure) {
  auto* m = static_cast<const FlagMember*>(closure);
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  return h ? opt_bool_obj(state_of(self).*(m->member)) : nullptr;
}

int set_raw_flag(PyObject* self, PyObject* v, void* closure) {
  auto* m = static_cast<const FlagMember*>(closure);
  OptBool f;
  if (no_deleter(v) < 0 || !opt_bool_from("v", v, f)) return -1;
  {
    ExclusiveHold h(hold_of(self), HoldPolicy::Receiver);
    if (!h) return -1;
    state_of(self).*(m->member) = f;
  }
  return m->drops_meta ? drop_meta(self) : 0;
}

PyObject* get_enable_init(PyObject* self, void*) {
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  return h ? PyBool_FromLong(state_of(self).enable_init) : nullptr;
}

int set_enable_init(PyObject* self, PyObject* v, void*) {
  if (no_deleter(v) < 0) return -1;
  int b = strict_bool_arg("v", v);
  if (b < 0) return -1;
  {
    ExclusiveHold h(hold_of(self), HoldPolicy::Receiver);
    if (!h) return -1;
    state_of(self).enable_init = b;
  }
  return drop_meta(self);
}

PyObject* get_assign(PyObject* self, void*) {
  SharedHold h(hold_of(self), HoldPolicy::Receiver);
  if (!h) return nullptr;
  PyObject* a = state_of(self).assign.get();
  return Py_NewRef(a ? a : Py_None);
}

int set_assign(PyObject* self, PyObject* v, void*) {
  if (no_deleter(v) < 0) return -1;
  Ref text;
  if (v != Py_None) {
    if (!PyUnicode_Check(v)) return raise_arg_cast_error("v", v, "str"), -1;
    text = Ref::steal(PyUnicode_CheckExact(v) ? Py_NewRef(v) : PyUnicode_FromObject(v));
    if (!text) return -1;
  }
  {
    Ref old;
    ExclusiveHold h(hold_of(self), HoldPolicy::Receiver);
    if (!h) return -1;
    old = std::exchange(state_of(self).assign, std::move(text));
  }
  return drop_meta(self);
}

// A property of the value spec, read by name with no hold taken meanwhile.
PyObject* spec_attr(PyObject* self, Name name) noexcept {
  Ref spec;
  {
    SharedHold h(hold_of(self), HoldPolicy::Receiver);
    if (!h) return nullptr;
    spec = Ref::borrow(state_of(self).value_spec.get());
  }
  return get_attr(spec.get(), name);
}

PyObject* get_annotation(PyObject* self, void*) { return spec_attr(self, Name::annotation); }
PyObject* get_default_value(PyObject* self, void*) { return spec_attr(self, Name::default_); }

PyObject* get_frozen(PyObject* self, void*) {
  Ref v = Ref::steal(spec_attr(self, Name::frozen));
  if (v && !PyBool_Check(v.get())) return raise_cast_error(v.get(), "bool");
  return v.release();
}

constexpr void* c(const void* p) { return const_cast<void*>(p); }

}  // namespace

PyObject* set_description(PyObject* self, ValueArg& a) {
  if (store_ref(self, &FieldState::description, a.value, HoldPolicy::Receiver) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* set_origin(PyObject* self, ValueArg& a) {
  if (store_ref(self, &FieldState::origin, a.value, HoldPolicy::Receiver) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* set_validator(PyObject* self, ValueArg& a) {
  if (a.value != Py_None && !PyCallable_Check(a.value)) {
    Ref r = Ref::steal(PyObject_Repr(a.value));
    if (r) PyErr_Format(PyExc_TypeError, msg::kBadValidator, r.get());
    return nullptr;
  }
  if (store_ref(self, &FieldState::validator, a.value, HoldPolicy::Internal) < 0) return nullptr;
  if (drop_meta(self) < 0) return nullptr;
  return Py_NewRef(self);
}

PyObject* set_alias(PyObject* self, ValueArg& a) {
  if (a.value != Py_None && validate_alias(a.value) < 0) return nullptr;
  if (store_ref(self, &FieldState::alias, a.value, HoldPolicy::Internal) < 0) return nullptr;
  return Py_NewRef(self);
}

PyGetSetDef kGetSet[] = {
    {"key", get_ref, nullptr, "The key spec.", c(&kKey)},
    {"value", get_ref, nullptr, "The value spec.", c(&kValue)},
    {"description", get_ref, nullptr, "The description, or None.", c(&kDescription)},
    {"metadata", get_ref, nullptr, "The metadata dict itself (not a copy).", c(&kMetadata)},
    {"origin", get_ref, nullptr, "The class that declared the field, or None.", c(&kOrigin)},
    {"validator", get_ref, nullptr, "User validator called on the final value `apply` produces.",
     c(&kValidator)},
    {"alias", get_ref, nullptr, "The wire-layer alias of the field's key, or None.", c(&kAlias)},
    {"assign", get_assign, nullptr,
     "The declared ownership policy, or None when the field states none (a second hold of a "
     "symbolic value then raises).",
     nullptr},
    {"annotation", get_annotation, nullptr, "The value spec's annotation.", nullptr},
    {"default_value", get_default_value, nullptr, "The value spec's default.", nullptr},
    {"frozen", get_frozen, nullptr, "Whether the value spec is frozen.", nullptr},
    {"enable_init", get_enable_init, nullptr, "Whether the field is an init field.", nullptr},
    {"enable_repr", get_resolved, nullptr, "The flag, or enable_init when unset.", c(&kRepr)},
    {"enable_compare", get_resolved, nullptr, "The flag, or enable_init when unset.", c(&kCompare)},
    {"enable_hash", get_resolved, nullptr, "The flag, or enable_init when unset.", c(&kHash)},
    {"enable_clone", get_resolved, nullptr, "The flag, or enable_init when unset.", c(&kClone)},
    {"enable_validation", get_resolved, nullptr, "The flag, or enable_init when unset.", c(&kValidation)},
    {"_key", get_ref, set_ref, "Raw key spec.", c(&kKey)},
    {"_value", get_ref, set_ref, "Raw value spec.", c(&kValue)},
    {"_description", get_ref, set_ref, "Raw description.", c(&kDescription)},
    {"_origin", get_ref, set_ref, "Raw origin.", c(&kOrigin)},
    {"_metadata", get_ref, set_ref, "Raw metadata.", c(&kMetadata)},
    {"_validator", get_ref, set_ref, "Raw validator.", c(&kValidator)},
    {"_alias", get_ref, set_ref, "Raw alias.", c(&kAlias)},
    {"_assign", get_assign, set_assign, "Raw assign policy (str or None).", nullptr},
    {"_enable_init", get_enable_init, set_enable_init, "Raw enable_init (bool).", nullptr},
    {"_enable_repr", get_raw_flag, set_raw_flag, "Raw flag: True, False or None.", c(&kRepr)},
    {"_enable_compare", get_raw_flag, set_raw_flag, "Raw flag: True, False or None.", c(&kCompare)},
    {"_enable_hash", get_raw_flag, set_raw_flag, "Raw flag: True, False or None.", c(&kHash)},
    {"_enable_clone", get_raw_flag, set_raw_flag, "Raw flag: True, False or None.", c(&kClone)},
    {"_enable_validation", get_raw_flag, set_raw_flag, "Raw flag: True, False or None.", c(&kValidation)},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vn::typing::field::detail
