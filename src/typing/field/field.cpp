// The Field class: state, construction, the native constructor, state
// readers, the classification cache and the class declaration.
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../names.hpp"
#include "../../types.hpp"
#include "../../write_back.hpp"
#include "../bridge.hpp"
#include "internal.hpp"
#include "messages.hpp"

namespace vn::typing::field {

namespace detail {

// The inverse of `opt_bool_from`: Unset becomes None, the other two states become True and False.
PyObject* opt_bool_obj(OptBool f) noexcept {
  if (f == OptBool::Unset) Py_RETURN_NONE;
  return PyBool_FromLong(f == OptBool::True);
}

// An omitted argument (null) and an explicit None both mean Unset. On false the Python error is
// set and `out` keeps its former value.
bool opt_bool_from(const char* name, PyObject* value, OptBool& out) noexcept {
  if (!value || value == Py_None) {
    out = OptBool::Unset;
    return true;
  }
  int b = strict_bool_arg(name, value);
  if (b < 0) return false;
  out = b ? OptBool::True : OptBool::False;
  return true;
}

// Returns 0 for a non-empty str, subclasses included, and -1 with an error set otherwise. None is
// refused as well, so a caller for which None means "no alias" must test for it first, as
// `build_state` does.
int validate_alias(PyObject* alias) noexcept {
  if (PyUnicode_Check(alias) && PyUnicode_GetLength(alias) > 0) return 0;
  Ref r = Ref::steal(PyObject_Repr(alias));
  // When the repr itself raises, that error is left in place instead of the TypeError.
  if (r) PyErr_Format(PyExc_TypeError, msg::kBadAlias, r.get());
  return -1;
}

}  // namespace detail

namespace {

using namespace detail;

// Copies references, not objects: afterwards both states share the same value spec, metadata dict
// and validator. The caller must keep `from` from changing meanwhile; `read_state` does so with a
// shared hold.
void copy_state(const FieldState& from, FieldState& to) noexcept {
  to.key_spec = Ref::borrow(from.key_spec.get());
  to.value_spec = Ref::borrow(from.value_spec.get());
  to.description = Ref::borrow(from.description.get());
  to.origin = Ref::borrow(from.origin.get());
  to.metadata = Ref::borrow(from.metadata.get());
  to.validator = Ref::borrow(from.validator.get());
  to.alias = Ref::borrow(from.alias.get());
  to.assign = Ref::borrow(from.assign.get());
  to.take_flags(from);
}

// The constructor's key: a str key through key_spec_cls.from_str,
// then the key-spec test: what is no key spec then (the given key, or what
// `from_str` gave) is refused with AssertionError carrying it.
PyObject* checked_key(const TypingBridge& br, PyObject* key) noexcept {
  // A strong reference of its own, so that both paths, the key as given and the one made by
  // `from_str`, end in the same `release()` to the caller.
  Ref k = Ref::borrow(key);
  if (PyUnicode_Check(key)) {
    Ref from_str = Ref::steal(get_attr(br.key_spec_cls(), Name::from_str));
    if (!from_str) return nullptr;
    k = Ref::steal(PyObject_CallOneArg(from_str.get(), key));
    if (!k) return nullptr;
  }
  // The test also covers what `from_str` returned. A negative answer means the instance check
  // itself raised, and that error is kept.
  int ok = PyObject_IsInstance(k.get(), br.key_spec_cls());
  if (ok < 0) return nullptr;
  if (!ok) {
    // The key is the exception's one argument, even when it is a tuple.
    Ref exc = Ref::steal(PyObject_CallOneArg(PyExc_AssertionError, k.get()));
    if (exc) PyErr_SetRaisedException(exc.release());
    return nullptr;
  }
  return k.release();
}

// Absent or falsy: a new empty dict; a truthy dict as it is; else ValueError.
PyObject* checked_metadata(PyObject* metadata) noexcept {
  // Falsy values of other types, such as an empty list or 0, also end as a new empty dict; only a
  // truthy value has to be a dict.
  if (metadata && metadata != Py_None) {
    int truth = PyObject_IsTrue(metadata);
    if (truth < 0) return nullptr;
    if (truth) {
      // The caller's dict is stored, not copied, so later changes to it show in the field.
      // `extend_metadata` puts a merged copy in its place rather than writing into it.
      if (PyDict_Check(metadata)) return Py_NewRef(metadata);
      PyErr_SetString(PyExc_ValueError, msg::kMetadataNotDict);
      return nullptr;
    }
  }
  return PyDict_New();
}

// The exact str kept as the assign text (a str subclass is copied).
PyObject* assign_text(PyObject* assign) noexcept {
  return PyUnicode_CheckExact(assign) ? Py_NewRef(assign) : PyUnicode_FromObject(assign);
}

// Fills `s` from the arguments, or returns false with the error set. The order of the checks
// decides which error a call with several bad arguments gets: key spec first, then metadata, alias
// and assign.
bool build_state(const FieldArgs& a, FieldState& s) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return false;
  s.key_spec = Ref::steal(checked_key(*br, a.key_spec));
  if (!s.key_spec) return false;
  s.metadata = Ref::steal(checked_metadata(a.metadata));
  if (!s.metadata) return false;
  // Absent and None both mean no alias and skip the check; an empty string does not and is
  // refused.
  if (a.alias && a.alias != Py_None && validate_alias(a.alias) < 0) return false;
  // Without an assign text the member stays null, unlike description, origin and alias, for which
  // None is stored. Readers of `assign` have to allow for null.
  if (a.assign && !(s.assign = Ref::steal(assign_text(a.assign)))) return false;
  s.value_spec = Ref::borrow(a.value_spec);
  s.description = Ref::steal(new_ref_or_none(a.description));
  s.origin = Ref::steal(new_ref_or_none(a.origin));
  // The arguments carry no validator: a new field starts with None, the value `extend_flags` looks
  // for before it takes over the base's validator.
  s.validator = Ref::steal(Py_NewRef(Py_None));
  s.alias = Ref::steal(new_ref_or_none(a.alias == Py_None ? nullptr : a.alias));
  s.take_flags(a);
  return true;
}

// The state is complete before the object is allocated, so a refused argument never leaves a
// half-filled field behind. The move needs no hold, since the new object has not been handed to
// anyone yet.
PyObject* make_field(PyTypeObject* type, const FieldArgs& a) noexcept {
  FieldState s;
  if (!build_state(a, s)) return nullptr;
  PyObject* self = alloc_field(type);
  if (self) as_field(self)->state = std::move(s);
  return self;
}

// The raw arguments of one constructor call, before conversion. `construct` reads a null in an
// optional member as an argument that was not given.
struct CtorArgs {
  PyObject* key_spec;
  PyObject* value_spec;
  PyObject* description;
  PyObject* metadata;
  PyObject* origin;
  PyObject* enable_repr;
  PyObject* enable_compare;
  PyObject* enable_hash;
  PyObject* enable_init;
  PyObject* enable_clone;
  PyObject* enable_validation;
  PyObject* assign;
  PyObject* alias;
};
// Ties each parameter name to its member of `CtorArgs`. The order is that of the signature in the
// class's doc text, so a new parameter has to be added in both places.
constexpr Arg<CtorArgs> kCtorArgs[] = {
    {{"key_spec", true}, &CtorArgs::key_spec},
    {{"value_spec", true}, &CtorArgs::value_spec},
    {{"description", false, "None", true}, &CtorArgs::description},
    {{"metadata", false, "None", true}, &CtorArgs::metadata},
    {{"origin", false, "None", true}, &CtorArgs::origin},
    {{"enable_repr", false, "None"}, &CtorArgs::enable_repr},
    {{"enable_compare", false, "None"}, &CtorArgs::enable_compare},
    {{"enable_hash", false, "None"}, &CtorArgs::enable_hash},
    {{"enable_init", false, "True"}, &CtorArgs::enable_init},
    {{"enable_clone", false, "None"}, &CtorArgs::enable_clone},
    {{"enable_validation", false, "None"}, &CtorArgs::enable_validation},
    {{"assign", false, "None", true}, &CtorArgs::assign},
    {{"alias", false, "None", true}, &CtorArgs::alias}};
// Five parameters, `key_spec` to `origin`, stand before the `*` in the doc signature; this count
// agrees with them.
constexpr Entry<CtorArgs> kNew{"Field.__new__", kCtorArgs, 5};

// Argument conversion first, then the native constructor.
PyObject* construct(PyTypeObject* type, CtorArgs& c) {
  // The flags are left out here and keep the defaults of `FieldArgs` until the conversions below
  // write them.
  FieldArgs a{.key_spec = c.key_spec, .value_spec = c.value_spec, .description = c.description,
              .metadata = c.metadata, .origin = c.origin, .alias = c.alias};
  // The chain stops at the first bad flag, with its error set. `enable_init` goes through another
  // converter because it is a plain bool: it has no unset state, and its default is True.
  if (!opt_bool_from("enable_repr", c.enable_repr, a.enable_repr) ||
      !opt_bool_from("enable_compare", c.enable_compare, a.enable_compare) ||
      !opt_bool_from("enable_hash", c.enable_hash, a.enable_hash) ||
      !opt_bool_arg("enable_init", c.enable_init, &a.enable_init) ||
      !opt_bool_from("enable_clone", c.enable_clone, a.enable_clone) ||
      !opt_bool_from("enable_validation", c.enable_validation, a.enable_validation)) {
    return nullptr;
  }
  if (c.assign) {
    // Any str passes, subclasses too; `assign_text` later reduces it to an exact str.
    if (!PyUnicode_Check(c.assign)) return raise_arg_cast_error("assign", c.assign, "str");
    a.assign = c.assign;
  }
  return make_field(type, a);
}
using Ctor = Constructor<CtorArgs, kNew, construct>;

// The last entry, all null, is what tells CPython where the table ends. `from_annotation` is
// static and gets no receiver, while `from_json` gets the class.
PyMethodDef kMethods[] = {
    method_def<ApplyEntryArgs, kApply, apply_entry>(
        "apply", 0, "$self", "Run a value through the value spec, the transform and the validator."),
    method_def<ValueArg, kExtend, extend_entry>(
        "extend", 0, "$self", "Lay this field over the field of the same key in a base class."),
    method_def<ValueArg, kSetDescription, set_description>("set_description", 0, "$self",
                                                           "Set the description."),
    method_def<ValueArg, kSetOrigin, set_origin>("set_origin", 0, "$self",
                                                 "Set the class that declared the field."),
    method_def<ValueArg, kSetValidator, set_validator>(
        "set_validator", 0, "$self", "Set the validator (None clears it); returns the field."),
    method_def<ValueArg, kSetAlias, set_alias>(
        "set_alias", 0, "$self", "Set the wire-layer alias (None clears it); returns the field."),
    noargs_def<own_value_spec_entry>("_own_value_spec",
                                     "_own_value_spec($self)\n--\n\nTake ownership of the value spec by deep copy."),
    noargs_def<materialize_strict_entry>(
        "_materialize_strict",
        "_materialize_strict($self)\n--\n\nOwn the value spec, then materialize strictness on it."),
    method_def<FromAnnotationArgs, kFromAnnotation, from_annotation_entry>(
        "from_annotation", METH_STATIC, nullptr, "Make a field from an annotation through the host."),
    method_def<FormatArgs, kFormat, format_entry, Reader>("format", 0, "$self", "The text of the field."),
    method_def<NoArgs, kToJson, to_json_entry, Reader>("to_json", 0, "$self", "The JSON form of the field."),
    method_def<ValueArg, kFromJson, from_json_entry>("from_json", METH_CLASS, "$cls",
                                                     "Rebuild a field from its JSON form."),
    noargs_def<copy_entry>("__copy__", "__copy__($self)\n--\n\nA shallow copy."),
    method_def<ValueArg, kDeepcopy, deepcopy_entry>("__deepcopy__", 0, "$self", "A deep copy."),
    {nullptr, nullptr, 0, nullptr},
};

// A direct call of the class can take the vectorcall slot, while an explicit `Field.__new__` goes
// through `tp_new`. Both come from the same `Ctor`, so the arguments are converted and checked
// alike on either way.
PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(Ctor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(Ctor::vectorcall)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    slot_def<Py_tp_richcompare, richcompare_slot>(),
    slot_def<Py_tp_str, str_slot>(),
    slot_def<Py_tp_repr, repr_slot>(),
    {0, nullptr},
};

// The serialization key names the public `vorn.typing.Field`, not the `vorn_core._native` path
// under which the class is defined.
int init_class(PyTypeObject* t) noexcept {
  Ref key = Ref::steal(PyUnicode_FromString("vorn.typing.Field"));
  if (!key || set_class_attr(t, "__serialization_key__", key.get()) < 0) return -1;
  return set_class_attr(t, "__vorn_formattable__", Py_True);
}

// The first line of the doc, up to the `--` marker, is the form from which CPython derives
// `__text_signature__`; it has to begin with the class's bare name for that.
const ClassDef kClass{
    .name = "vorn_core._native.Field",
    .doc = "Field(key_spec, value_spec, description=None, metadata=None, origin=None, *, "
           "enable_repr=None, enable_compare=None, enable_hash=None, enable_init=True, "
           "enable_clone=None, enable_validation=None, assign=None, alias=None)\n--\n\n"
           "Native `vorn.typing.Field`.",
    .basicsize = sizeof(FieldObject),
    .slots = kSlots,
    .init_class = init_class};
using Class = NativeClass<kClass, &FieldObject::state, &FieldObject::hold, &FieldObject::meta,
                          &FieldObject::owns_value_spec>;

}  // namespace

namespace detail {

PyObject* alloc_field(PyTypeObject* type) noexcept { return Class::alloc(type); }

// The references are taken while the shared hold lasts, so `out` stays usable after it ends, even
// if the field's members are replaced. On false no hold was had and `out` is unchanged.
bool read_state(PyObject* field, HoldPolicy policy, FieldState& out) noexcept {
  SharedHold h(hold_of(field), policy);
  if (!h) return false;
  copy_state(state_of(field), out);
  return true;
}

// The new field shares every object with `state`, and nothing is validated again. Only the state
// is carried over: neither the ownership flag nor the cached classification is part of it.
PyObject* field_from_state(const FieldState& state) noexcept {
  PyTypeObject* t = Class::type();
  PyObject* self = t ? alloc_field(t) : nullptr;
  if (self) copy_state(state, as_field(self)->state);
  return self;
}

}  // namespace detail

VN_HOT PyTypeObject* field_type() noexcept { return Class::type(); }
VN_HOT bool is_field(PyObject* obj) noexcept { return Class::exact(obj); }

bool read_state(PyObject* field, FieldState& out) noexcept {
  return read_state(field, HoldPolicy::Internal, out);
}

// The reference is taken under the hold, so the key spec outlives the call whatever happens to the
// field afterwards. Null means that the hold could not be had.
VN_HOT PyObject* key_spec_of(PyObject* field) noexcept {
  SharedHold h(hold_of(field), HoldPolicy::Internal);
  return h ? state_of(field).key_spec.new_ref() : nullptr;
}

// `extend_value` can swap the spec at any time after the return; a caller then still has the old
// one alive, but not the field's current one.
PyObject* value_spec_of(PyObject* field) noexcept {
  SharedHold h(hold_of(field), HoldPolicy::Internal);
  return h ? state_of(field).value_spec.new_ref() : nullptr;
}

// The way in for native callers: it skips the parsing in `construct`, so flags must already be
// converted, but runs the same checks of key, metadata and alias.
PyObject* new_field(const FieldArgs& args) noexcept {
  PyTypeObject* t = Class::type();
  return t ? make_field(t, args) : nullptr;
}

// Does nothing for an object that is not a native field. The record is only dropped here;
// `field_meta` builds the next one when it is asked for.
void invalidate_meta(PyObject* field) noexcept {
  if (is_field(field)) as_field(field)->meta.clear();
}

namespace {

// A native field's value spec for the write-back's identity test: borrowed,
// read while no writer holds the field; null for any other object.
PyObject* value_spec_identity(PyObject* field) noexcept {
  if (!is_field(field)) return nullptr;
  // The hold ends on return and no reference is taken, so the pointer may be compared but not
  // dereferenced. A hold that cannot be had gives null, the same answer as for a foreign object.
  Hold h(hold_of(field), HoldMode::Light, HoldPolicy::Silent);
  return h ? state_of(field).value_spec.get() : nullptr;
}

}  // namespace

int register_field(PyObject* module) noexcept {
  write_back::offer_field_spec(value_spec_identity);
  PyTypeObject* t = Class::type();
  if (!t) return -1;
  // The class pointer is published before the class is added to the module. Relaxed order makes
  // the store atomic but does not order other memory writes around it.
  g_native_field_class.store(t, std::memory_order_relaxed);
  return Class::add_to(module);
}

}  // namespace vn::typing::field
