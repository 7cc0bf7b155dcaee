// The read-only properties of SpecBase. Each reads the receiver's engine
// under a shared hold taken for the read.
#include <span>

#include "../../entry.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "class_common.hpp"
#include "spec_base.hpp"
#include "spec_ops.hpp"

namespace vn::typing::value_spec {

namespace {

// Kind-level facts, answered without touching any Python object.
bool has_regex(const SpecEngine& e) noexcept {
  // `get_if` gives null for another kind, so every spec that is not a Str answers false.
  const auto* s = e.kind.get_if<kind::Str>();
  return s && s->regex;
}
bool is_bounded(const SpecEngine& e) noexcept {
  const auto* n = e.kind.get_if<kind::Number>();
  // One bound is enough; either may be empty.
  return n && (n->min_value || n->max_value);
}

// True when an instance of exactly the value type needs no work at all: no transform, no frozen
// default and no value check. The first test also guarantees a non-null `value_type`, which
// `fast_apply_info` and `get_exact_leaf` use without testing it again.
bool exact_leaf_eligible(const SpecEngine& e) noexcept {
  if (!e.value_type || e.transform || e.frozen) return false;
  switch (e.kind.tag()) {
    case KindTag::Bool:
    case KindTag::Any: return true;
    case KindTag::Str: return !has_regex(e);
    case KindTag::Number: return !is_bounded(e);
    // Enum ends here too, since its values must be among the candidates whatever their type.
    default: return false;
  }
}

// Looks at the spec and not just its kind: a Str without a regex is a no-op here, though
// `has_custom_validate` is true for it. A new kind falls to the default and counts as a no-op, so
// one with value checks must be listed in both functions.
bool validate_is_noop(const SpecEngine& e) noexcept {
  switch (e.kind.tag()) {
    case KindTag::Str: return !has_regex(e);
    case KindTag::Number: return !is_bounded(e);
    case KindTag::Enum:
    case KindTag::Type:
    case KindTag::Callable: return false;
    default: return true;
  }
}

// A kind listed here is also shut out of `checked_leaf_type`; a new kind counts as having no apply
// of its own until it is added.
bool has_custom_apply(const SpecEngine& e) noexcept {
  switch (e.kind.tag()) {
    case KindTag::List:
    case KindTag::Tuple:
    case KindTag::Union:
    case KindTag::Object:
    case KindTag::Dict: return true;
    default: return false;
  }
}

// Answers for the kind alone, so a Number is true even with no bounds set.
bool has_custom_validate(const SpecEngine& e) noexcept {
  switch (e.kind.tag()) {
    case KindTag::Str:
    case KindTag::Number:
    case KindTag::Enum:
    case KindTag::Type:
    case KindTag::Callable: return true;
    default: return false;
  }
}

// The counterpart of `exact_leaf_eligible` for leaves that do have something to check: a regex, a
// bound or an Enum list. Those are just the cases the other refuses, so at most one of
// `_exact_leaf_type` and `_checked_leaf_type` is not None for a spec. An Enum whose candidates
// have unrelated types has no value type and gives None.
PyObject* checked_leaf_type(const SpecEngine& e) noexcept {
  if (has_custom_apply(e) || e.transform || e.frozen) Py_RETURN_NONE;
  bool candidate = has_regex(e) || is_bounded(e) || e.kind.tag() == KindTag::Enum;
  if (candidate && e.value_type && is_primitive_value_type(e.value_type.get())) return e.value_type.new_ref();
  Py_RETURN_NONE;
}

PyObject* has_default(const SpecEngine& e) noexcept {
  if (!bridge()) return nullptr;
  int missing = is_missing(e.default_value.get());
  if (missing < 0) return nullptr;
  // A factory counts as a default even while the default itself is the missing value.
  return PyBool_FromLong(!missing || e.default_factory);
}

PyObject* fast_apply_info(const SpecEngine& e) noexcept {
  const TypingBridge* br = bridge();
  if (!br) return nullptr;
  PyObject* cls = br->fast_apply_info_cls();
  // An ineligible spec gets a record built without arguments, which leaves its fields to the
  // defaults of the class.
  if (!exact_leaf_eligible(e)) return PyObject_CallNoArgs(cls);
  Ref kwargs = Ref::steal(PyDict_New());
  if (!kwargs || PyDict_SetItemString(kwargs.get(), "is_eligible", Py_True) < 0 ||
      PyDict_SetItemString(kwargs.get(), "value_type", e.value_type.get()) < 0)
    return nullptr;
  // PyObject_Call requires a tuple for the positional arguments, even when all of them go by
  // keyword.
  Ref args = Ref::steal(PyTuple_New(0));
  return args ? PyObject_Call(cls, args.get(), kwargs.get()) : nullptr;
}

// Resolving can fail, and reading the attribute then raises; `get_value_type_raw` returns the
// stored type without resolving anything.
PyObject* value_type(const SpecEngine& e) noexcept {
  Ref out;
  if (e.value_type_obj(out) < 0) return nullptr;
  return new_ref_or_none(out);
}

PyObject* type_resolved(const SpecEngine& e) noexcept {
  int r = e.type_resolved();
  // The negative case must be split off first: as a plain truth value, -1 would read as True and
  // leave an error pending.
  return r < 0 ? nullptr : PyBool_FromLong(r != 0);
}

PyObject* value_type_plain(const SpecEngine& e) noexcept {
  // A spec without a value type answers False here, not None.
  return PyBool_FromLong(e.value_type && is_plain_value_type(e.value_type.get()));
}

// Adapts a getter over the engine to the receiver signature `property_def` takes. The getter is a
// template argument, so each one gets a function of its own and needs no closure data. It must
// return a new reference or null with the error set, since what it reads belongs to the engine.
template <PyObject* (*F)(const SpecEngine&)>
PyObject* read(PyObject* self) {
  return F(as_spec(self)->engine);
}

template <PyObject* (*F)(const SpecEngine&)>
constexpr PyGetSetDef prop(const char* name, const char* doc) noexcept {
  return property_def<read<F>, ReadHold>(name, doc);
}

PyObject* get_value_type_raw(const SpecEngine& e) noexcept { return new_ref_or_none(e.value_type); }
// Needs no fallback to None: an absent default is stored as the missing value, so there is an
// object to return.
PyObject* get_default(const SpecEngine& e) noexcept { return e.default_value.new_ref(); }
PyObject* get_factory(const SpecEngine& e) noexcept { return new_ref_or_none(e.default_factory); }
PyObject* get_transform(const SpecEngine& e) noexcept { return new_ref_or_none(e.transform); }
PyObject* get_frozen(const SpecEngine& e) noexcept { return PyBool_FromLong(e.frozen); }
PyObject* get_noneable(const SpecEngine& e) noexcept { return PyBool_FromLong(e.is_noneable); }
PyObject* get_strict(const SpecEngine& e) noexcept { return PyBool_FromLong(e.is_strict()); }
// Keeps unset apart from False, which `get_strict` reports alike.
PyObject* get_strict_raw(const SpecEngine& e) noexcept { return tri_to_py(e.strict); }
PyObject* get_forward_refs(const SpecEngine& e) noexcept { return e.forward_refs(); }
PyObject* get_exact_leaf(const SpecEngine& e) noexcept {
  // `new_ref` is called without a null test because eligibility already requires a value type.
  return exact_leaf_eligible(e) ? e.value_type.new_ref() : Py_NewRef(Py_None);
}
PyObject* get_is_any(const SpecEngine& e) noexcept { return PyBool_FromLong(e.kind.tag() == KindTag::Any); }
// Takes the engine only to fit the signature that `prop` expects.
PyObject* get_false(const SpecEngine&) noexcept { Py_RETURN_FALSE; }
PyObject* get_custom_apply(const SpecEngine& e) noexcept { return PyBool_FromLong(has_custom_apply(e)); }
PyObject* get_custom_validate(const SpecEngine& e) noexcept { return PyBool_FromLong(has_custom_validate(e)); }
PyObject* get_validate_noop(const SpecEngine& e) noexcept { return PyBool_FromLong(validate_is_noop(e)); }

// Public names and their underscored twins mostly share a getter, so changing one changes both.
// The exceptions are `value_type` and `strict`, whose underscored forms show the stored state.
const PyGetSetDef kProperties[] = {
    property_def<spec_annotation, ReadHold>("annotation", "The type annotation the spec stands for."),
    prop<value_type>("value_type", "The value type with forward references resolved, or None."),
    prop<get_value_type_raw>("_value_type", "The value type as stored, or None."),
    prop<get_default>("default", "The default value (the missing value when there is none)."),
    prop<get_default>("_default", "Same as `default`."),
    prop<get_factory>("default_factory", "The default factory, or None."),
    prop<get_factory>("_default_factory", "Same as `default_factory`."),
    prop<get_transform>("transform", "The user transform, or None."),
    prop<get_transform>("_transform", "Same as `transform`."),
    prop<get_frozen>("frozen", "Whether the spec accepts only its default."),
    prop<get_frozen>("_frozen", "Same as `frozen`."),
    prop<get_noneable>("is_noneable", "Whether None is an accepted value."),
    prop<get_noneable>("_is_noneable", "Same as `is_noneable`."),
    prop<get_strict>("strict", "True only when strict type checking was set to True."),
    prop<get_strict_raw>("_strict", "The strict bit: None while unset, else True or False."),
    prop<has_default>("has_default", "Whether the spec has a default value or a default factory."),
    prop<type_resolved>("type_resolved", "Whether every forward reference under the spec is resolved."),
    prop<get_forward_refs>("forward_refs", "The forward references under the spec."),
    prop<fast_apply_info>("fast_apply_info", "The fast-apply record of the spec."),
    prop<get_exact_leaf>("_exact_leaf_type", "The value type when exact instances are accepted as they are."),
    prop<checked_leaf_type>("_checked_leaf_type",
                            "The value type when values need only the native value checks."),
    prop<value_type_plain>("_value_type_plain", "Whether the stored value type is a plain class or tuple."),
    prop<get_is_any>("_is_any_type", "True for an Any spec."),
    prop<get_false>("_is_inherit_marker", "Always False for a native spec."),
    prop<get_custom_apply>("_has_custom_apply", "Whether the kind applies itself to children."),
    prop<get_custom_validate>("_has_custom_validate", "Whether the kind has value checks."),
    prop<get_validate_noop>("_validate_is_noop", "Whether the kind's value checks do nothing."),
};

}  // namespace

// The table has no null entry at its end, so its length travels with the span; code that hands the
// entries to CPython as a getset array has to add the terminator. The storage is static, so the
// span stays valid.
std::span<const PyGetSetDef> spec_base_properties() noexcept { return kProperties; }

}  // namespace vn::typing::value_spec
