// Field properties, public setters and the raw attributes the host writes
// while it builds classes.
#include <utility>

#include "../../errors.hpp"
#include "../../names.hpp"
#include "internal.hpp"
#include "messages.hpp"

namespace vn::typing::field::detail {

namespace {

// Drops the classification under a shared hold (internal error on a conflict).
int drop_meta(PyObject* self) noexcept {
  // This takes a hold of its own, so a caller must first give up any exclusive hold of the same
  // field.
  auto h = InternalReader::take(self);
  if (!h) return -1;
  invalidate_meta(self);
  return 0;
}

// The `After` step for members that the cached classification does not depend on, such as
// description or alias.
int keep_meta(PyObject*) noexcept { return 0; }

// Stores `v` under the hold `H`; the old value is released after the hold,
// since freeing it may run Python code.
template <class H>
int store_ref(PyObject* self, Ref FieldState::*m, PyObject* v) noexcept {
  // Declared before the hold on purpose: locals are destroyed in reverse order, so the hold ends
  // first and the old value is freed afterwards. Swapping the two lines would run finalizers under
  // the hold. On a conflict nothing is stored.
  Ref old;
  auto h = H::take(self);
  if (!h) return -1;
  old = std::exchange(state_of(self).*m, Ref::borrow(v));
  return 0;
}

// --- getters (under Reader) --------------------------------------------------------

template <Ref FieldState::*M>
PyObject* get_ref(PyObject* self) noexcept {
  return (state_of(self).*M).new_ref();
}

// With enable_init False, an unset flag reads as False here, while a flag set to True still reads
// as True.
template <OptBool FieldState::*M>
PyObject* get_resolved(PyObject* self) noexcept {
  const FieldState& s = state_of(self);
  return PyBool_FromLong(s.resolved(s.*M));
}

// Shows unset as None, which the resolved getter cannot tell apart from a set flag.
template <OptBool FieldState::*M>
PyObject* get_raw_flag(PyObject* self) noexcept {
  return opt_bool_obj(state_of(self).*M);
}

PyObject* get_enable_init(PyObject* self) noexcept { return PyBool_FromLong(state_of(self).enable_init); }

// A null assign means the field states no policy. The getter must return an object, so null
// becomes None.
PyObject* get_assign(PyObject* self) noexcept {
  PyObject* a = state_of(self).assign.get();
  return Py_NewRef(a ? a : Py_None);
}

// A property of the value spec, read by name once the hold is given up.
PyObject* spec_attr(PyObject* self, Name name) noexcept {
  // This reference keeps the spec alive after the hold ends, even if the field is given another
  // spec meanwhile. The lookup waits until then because it may run Python code that writes to this
  // same field, which would conflict with a hold still in place.
  Ref spec;
  {
    auto h = Reader::take(self);
    if (!h) return nullptr;
    spec = Ref::borrow(state_of(self).value_spec.get());
  }
  return get_attr(spec.get(), name);
}

// spec_attr takes and gives up the hold itself, so this getter and the next two are listed in the
// table without Reader.
PyObject* get_annotation(PyObject* self) noexcept { return spec_attr(self, Name::annotation); }
PyObject* get_default_value(PyObject* self) noexcept { return spec_attr(self, Name::default_); }

// The value spec may be any object, so the type of its answer is checked. When the lookup failed,
// `v` is null and the release returns null with that error set.
PyObject* get_frozen(PyObject* self) noexcept {
  Ref v = Ref::steal(spec_attr(self, Name::frozen));
  if (v && !PyBool_Check(v.get())) return raise_cast_error(v.get(), "bool");
  return v.release();
}

// --- setters of the raw attributes (under Writer) --------------------------------------

// Any object; `After` runs once stored.
template <Ref FieldState::*M, int (*After)(PyObject*) noexcept>
struct SetRef {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    out = Ref::borrow(v);
    return true;
  }
  // The swap leaves the old value in `v`, so storing frees nothing itself; the old object goes
  // when the owner of `v` lets go of it.
  static void store(PyObject* self, Ref& v) noexcept { std::swap(state_of(self).*M, v); }
  static int after(PyObject* self) noexcept { return After(self); }
};

// Storing a value spec the field does not own.
int disown_value_spec(PyObject* self) noexcept {
  // A spec stored from outside may be in use elsewhere, so the mark is cleared, and this happens
  // before the step that can fail. own_value_spec sets the mark again once it has stored its own
  // deep copy.
  as_field(self)->owns_value_spec.store(false);
  return drop_meta(self);
}

// True, False or None.
template <OptBool FieldState::*M, int (*After)(PyObject*) noexcept>
struct SetFlag {
  using Value = OptBool;
  // Conversion and errors belong here, so that store is a plain assignment that cannot fail.
  static bool prepare(PyObject* v, OptBool& out) noexcept { return opt_bool_from("v", v, out); }
  static void store(PyObject* self, OptBool& v) noexcept { state_of(self).*M = v; }
  static int after(PyObject* self) noexcept { return After(self); }
};

struct SetEnableInit {
  using Value = bool;
  static bool prepare(PyObject* v, bool& out) noexcept {
    int b = strict_bool_arg("v", v);
    // strict_bool_arg gives 1, 0 or a negative error. True yields out = true, False yields out =
    // false, and both return true; an error returns false.
    out = b > 0;
    return b >= 0;
  }
  static void store(PyObject* self, bool& v) noexcept { state_of(self).enable_init = v; }
  // An unset enable_validation falls back to enable_init, so this change can alter the cached
  // classification as well.
  static int after(PyObject* self) noexcept { return drop_meta(self); }
};

// None, or a str kept as an exact str.
struct SetAssign {
  using Value = Ref;
  static bool prepare(PyObject* v, Ref& out) noexcept {
    // `out` stays null here, the state's form of "no policy".
    if (v == Py_None) return true;
    if (!PyUnicode_Check(v)) return raise_arg_cast_error("v", v, "str"), false;
    // An exact str is shared, while an instance of a str subclass is copied into a plain str, so
    // no subclass behaviour gets into the state.
    out = Ref::steal(PyUnicode_CheckExact(v) ? Py_NewRef(v) : PyUnicode_FromObject(v));
    return static_cast<bool>(out);
  }
  static void store(PyObject* self, Ref& v) noexcept { std::swap(state_of(self).assign, v); }
  static int after(PyObject* self) noexcept { return drop_meta(self); }
};

// The default leaves the cached classification in place. A member the classification is built from
// must pass drop_meta, or the hot paths go on using facts of the old value.
template <Ref FieldState::*M, int (*After)(PyObject*) noexcept = keep_meta>
constexpr PyGetSetDef raw_ref(const char* name, const char* doc) noexcept {
  return property_def<get_ref<M>, Reader, SetRef<M, After>, Writer>(name, doc);
}

template <OptBool FieldState::*M, int (*After)(PyObject*) noexcept = keep_meta>
constexpr PyGetSetDef raw_flag(const char* name) noexcept {
  return property_def<get_raw_flag<M>, Reader, SetFlag<M, After>, Writer>(name, "Raw flag: True, False or None.");
}

// No setter is given, so the resolved view is read-only; writes go through the raw name with the
// underscore.
template <OptBool FieldState::*M>
constexpr PyGetSetDef resolved_flag(const char* name) noexcept {
  return property_def<get_resolved<M>, Reader>(name, "The flag, or enable_init when unset.");
}

}  // namespace

PyObject* set_description(PyObject* self, ValueArg& a) {
  if (store_ref<Writer>(self, &FieldState::description, a.value) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* set_origin(PyObject* self, ValueArg& a) {
  if (store_ref<Writer>(self, &FieldState::origin, a.value) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* set_validator(PyObject* self, ValueArg& a) {
  // None is let through and clears the validator.
  if (a.value != Py_None && !PyCallable_Check(a.value)) {
    Ref r = Ref::steal(PyObject_Repr(a.value));
    // If the repr itself failed, its error stays pending in place of this one.
    if (r) PyErr_Format(PyExc_TypeError, msg::kBadValidator, r.get());
    return nullptr;
  }
  if (store_ref<InternalWriter>(self, &FieldState::validator, a.value) < 0) return nullptr;
  // The drop follows the store. In the reverse order, a classification built between the two would
  // cache the old validator and outlive the change. store_ref has already given up its exclusive
  // hold by now.
  if (drop_meta(self) < 0) return nullptr;
  // Returns the field so that calls can be chained, as set_alias does; set_description and
  // set_origin return None.
  return Py_NewRef(self);
}

PyObject* set_alias(PyObject* self, ValueArg& a) {
  // None removes the alias, while an empty str is refused with a TypeError. No classification is
  // dropped, since FieldMeta records nothing about the alias.
  if (a.value != Py_None && validate_alias(a.value) < 0) return nullptr;
  if (store_ref<InternalWriter>(self, &FieldState::alias, a.value) < 0) return nullptr;
  return Py_NewRef(self);
}

// Public names are read-only and underscore names are writable. The raw setters skip the checks of
// the set_ methods: `_validator` and `_alias` store any object. The row of nulls must stay last,
// because Python finds the end of the table by it.
PyGetSetDef kGetSet[] = {
    property_def<get_ref<&FieldState::key_spec>, Reader>("key", "The key spec."),
    property_def<get_ref<&FieldState::value_spec>, Reader>("value", "The value spec."),
    property_def<get_ref<&FieldState::description>, Reader>("description", "The description, or None."),
    property_def<get_ref<&FieldState::metadata>, Reader>("metadata", "The metadata dict itself (not a copy)."),
    property_def<get_ref<&FieldState::origin>, Reader>("origin", "The class that declared the field, or None."),
    property_def<get_ref<&FieldState::validator>, Reader>(
        "validator", "User validator called on the final value `apply` produces."),
    property_def<get_ref<&FieldState::alias>, Reader>("alias", "The wire-layer alias of the field's key, or None."),
    property_def<get_assign, Reader>(
        "assign",
        "The declared ownership policy, or None when the field states none (a second hold of a "
        "symbolic value then raises)."),
    property_def<get_annotation>("annotation", "The value spec's annotation."),
    property_def<get_default_value>("default_value", "The value spec's default."),
    property_def<get_frozen>("frozen", "Whether the value spec is frozen."),
    property_def<get_enable_init, Reader>("enable_init", "Whether the field is an init field."),
    resolved_flag<&FieldState::enable_repr>("enable_repr"),
    resolved_flag<&FieldState::enable_compare>("enable_compare"),
    resolved_flag<&FieldState::enable_hash>("enable_hash"),
    resolved_flag<&FieldState::enable_clone>("enable_clone"),
    resolved_flag<&FieldState::enable_validation>("enable_validation"),
    raw_ref<&FieldState::key_spec, drop_meta>("_key", "Raw key spec."),
    raw_ref<&FieldState::value_spec, disown_value_spec>("_value", "Raw value spec."),
    raw_ref<&FieldState::description>("_description", "Raw description."),
    raw_ref<&FieldState::origin>("_origin", "Raw origin."),
    raw_ref<&FieldState::metadata>("_metadata", "Raw metadata."),
    raw_ref<&FieldState::validator, drop_meta>("_validator", "Raw validator."),
    raw_ref<&FieldState::alias>("_alias", "Raw alias."),
    property_def<get_assign, Reader, SetAssign, Writer>("_assign", "Raw assign policy (str or None)."),
    property_def<get_enable_init, Reader, SetEnableInit, Writer>("_enable_init", "Raw enable_init (bool)."),
    raw_flag<&FieldState::enable_repr>("_enable_repr"),
    raw_flag<&FieldState::enable_compare>("_enable_compare"),
    raw_flag<&FieldState::enable_hash>("_enable_hash"),
    raw_flag<&FieldState::enable_clone>("_enable_clone"),
    raw_flag<&FieldState::enable_validation, drop_meta>("_enable_validation"),
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

}  // namespace vn::typing::field::detail

namespace vn::typing::field {

// Gives other units the same read as the `assign` property, under the same hold: a new reference,
// None when there is no policy, or null with the error set.
PyObject* assign_of(PyObject* field) noexcept {
  return property_get<detail::get_assign, detail::Reader>(field, nullptr);
}

}  // namespace vn::typing::field
