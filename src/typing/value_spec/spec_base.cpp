// The SpecBase class: its construction, the entries of the apply pipeline
// (`apply`, `_apply`, `_validate`, `__call__`) and of formatting (`format`,
// `__str__`, `__repr__`), and the class made of the other units' members.
#include "spec_base.hpp"

#include "../../args.hpp"
#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../made_check.hpp"
#include "../../types.hpp"
#include "../bridge.hpp"
#include "class_common.hpp"
#include "engine/mutate.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// --- construction -----------------------------------------------------------

// SpecBase itself (and a Python subclass that is not a concrete kind) holds
// a spec that accepts any value; arguments are left to the subclass's
// __init__.
PyObject* spec_base_new(PyTypeObject* type, PyObject*, PyObject*) {
  auto common = SpecCommon::defaults();
  if (!common) return nullptr;
  PyObject* object_type = builtin_object_type();
  if (!object_type) return nullptr;
  // A spec that accepts any value has to accept None too, so this is switched on over the defaults
  // before they are moved into the engine.
  common->is_noneable = true;
  SpecKind kind{kind::Any{Ref::borrow(bridge()->missing_value())}};
  return wrap_engine(type, build_base(Ref::borrow(object_type), std::move(kind), std::move(*common)));
}

// --- apply, _apply, _validate -----------------------------------------------

struct ApplyArgs {
  // Raw argument pointers shared by `apply` and `_apply`; an optional argument the caller left out
  // is nullptr.
  PyObject* value;
  PyObject* allow_partial;
  PyObject* child_transform;
  PyObject* root_path;
  PyObject* inplace;
};

// Turns the bound arguments into ApplyOptions, stopping at the first bad flag. False means a
// Python error is pending and the caller returns nullptr.
bool convert_options(const ApplyArgs& a, ApplyOptions& o) noexcept {
  if (!opt_bool_arg("allow_partial", a.allow_partial, &o.allow_partial)) return false;
  // An omitted argument and an explicit None both reach the options as nullptr, so the apply code
  // has one absent form to test.
  o.child_transform = a.child_transform ? absent_if_none(a.child_transform) : nullptr;
  o.root_path = a.root_path ? absent_if_none(a.root_path) : nullptr;
  return opt_bool_arg("inplace", a.inplace, &o.inplace);
}

constexpr Arg<ApplyArgs> kApplyArgs[] = {
    {{"value", true}, &ApplyArgs::value},
    {{"allow_partial", false, "False"}, &ApplyArgs::allow_partial},
    {{"child_transform", false, "None"}, &ApplyArgs::child_transform},
    {{"root_path", false, "None"}, &ApplyArgs::root_path},
    {{"inplace", false, "True"}, &ApplyArgs::inplace},
};
// The 5 is the number of rows in kApplyArgs and has to change with the table.
constexpr Entry<ApplyArgs> kApply{"SpecBase.apply", kApplyArgs, 5};

PyObject* apply_impl(PyObject* self, ApplyArgs& a) {
  ApplyOptions o;
  if (!convert_options(a, o)) return nullptr;
  // A scoped object that lives until the return, so it spans the whole spec_apply call. It comes
  // after the conversion, so a bad argument fails without entering it.
  made_check::ApplyEntry entry(self);
  return spec_apply(self, a.value, o);
}

// Binds into the same struct as `apply`, but the first four arguments are required here.
// `_apply(value)` alone is rejected where `apply(value)` is accepted; only `inplace` may be left
// out.
constexpr Arg<ApplyArgs> kApplyKindArgs[] = {
    {{"value", true}, &ApplyArgs::value},
    {{"allow_partial", true}, &ApplyArgs::allow_partial},
    {{"child_transform", true}, &ApplyArgs::child_transform},
    {{"root_path", true}, &ApplyArgs::root_path},
    {{"inplace", false, "True"}, &ApplyArgs::inplace},
};
constexpr Entry<ApplyArgs> kApplyKind{"SpecBase._apply", kApplyKindArgs, 5};

PyObject* apply_kind_impl(PyObject* self, ApplyArgs& a) {
  ApplyOptions o;
  if (!convert_options(a, o)) return nullptr;
  made_check::ApplyEntry entry(self);
  // Takes the same steps as apply_impl but enters at the per-kind stage, so spec_apply is not run
  // first.
  return spec_apply_kind(self, a.value, o);
}

struct ValidateArgs {
  PyObject* path;
  PyObject* value;
};
constexpr Arg<ValidateArgs> kValidateArgs[] = {{{"path", true}, &ValidateArgs::path},
                                               {{"value", true}, &ValidateArgs::value}};
constexpr Entry<ValidateArgs> kValidate{"SpecBase._validate", kValidateArgs, 2};

PyObject* validate_impl(PyObject* self, ValidateArgs& a) { return spec_validate(self, a.path, a.value); }

// --- format, __str__, __repr__ ------------------------------------------------

struct FormatArgs {
  PyObject* compact;
  PyObject* verbose;
  PyObject* root_indent;
};
constexpr Arg<FormatArgs> kFormatArgs[] = {
    {{"compact", false, "False"}, &FormatArgs::compact},
    {{"verbose", false, "True"}, &FormatArgs::verbose},
    {{"root_indent", false, "0"}, &FormatArgs::root_indent},
};
// The last flag lets extra keywords through; they arrive in the ParsedExtras of format_impl, which
// reads `list_wrap_threshold` from them.
constexpr Entry<FormatArgs> kFormat{"SpecBase.format", kFormatArgs, 3, false, true};

// Reads an optional integer argument. When it was omitted `*out` is left untouched, so the
// caller's initial value serves as the default.
bool int64_arg(const char* name, PyObject* value, int64_t* out) noexcept {
  if (!value) return true;
  long long v = PyLong_AsLongLong(value);
  // -1 is both a valid integer and the error marker of PyLong_AsLongLong, so only a pending
  // exception tells them apart.
  if (v == -1 && PyErr_Occurred()) {
    // Only a TypeError gets the argument name put before its message; an OverflowError, as for
    // 2**63, goes out as it was raised.
    if (PyErr_ExceptionMatches(PyExc_TypeError)) prefix_pending_type_error(name);
    return false;
  }
  *out = v;
  return true;
}

// `list_wrap_threshold` among the extra keywords: an int64, or none when it
// is absent or does not convert (that failure is discarded).
bool threshold_of(PyObject* kwargs, std::optional<int64_t>* out) noexcept {
  if (!kwargs) return true;
  PyObject* v = nullptr;
  // Gives 1 with a new reference, 0 when the key is missing, or -1 on error. The reference goes
  // straight into a Ref so that each return below releases it.
  int found = PyDict_GetItemStringRef(kwargs, "list_wrap_threshold", &v);
  Ref value = Ref::steal(v);
  if (found <= 0) return found == 0 || swallow_error();
  long long n = PyLong_AsLongLong(value.get());
  // A threshold of -1 is kept as a real value when no exception is pending.
  if (n == -1 && PyErr_Occurred()) return swallow_error();
  *out = n;
  return true;
}

PyObject* format_impl(PyObject* self, FormatArgs& a, ParsedExtras& extras) {
  // These initial values are the effective defaults for omitted arguments and must agree with the
  // default texts in kFormatArgs.
  bool compact = false, verbose = true;
  int64_t root_indent = 0;
  std::optional<int64_t> threshold;
  if (!opt_bool_arg("compact", a.compact, &compact) || !opt_bool_arg("verbose", a.verbose, &verbose) ||
      !int64_arg("root_indent", a.root_indent, &root_indent) || !threshold_of(extras.kwargs.get(), &threshold))
    return nullptr;
  // No hold is taken here because the method row of `format` asks for ReadHold.
  return as_spec(self)->engine.format(compact, verbose, root_indent, threshold);
}

// Shared body of str() and repr(), which differ only in `compact`: str(spec) formats with (false,
// true, 0, 80), repr(spec) with (true, true, 0, 80).
PyObject* text_of(PyObject* self, bool compact) {
  SpecObject* s = as_spec(self);
  // Type slots do not pass through method_def and its ReadHold, so the shared hold is taken by
  // hand and kept until the text is built.
  SharedHold hold(s->hold, HoldPolicy::Receiver);
  if (!hold) return nullptr;
  return s->engine.format(compact, true, 0, 80);
}

PyObject* str_slot(PyObject* self) { return text_of(self, false); }
PyObject* repr_slot(PyObject* self) { return text_of(self, true); }

}  // namespace

std::span<const PyMethodDef> pipeline_methods() noexcept {
  // Only `format` is registered with ReadHold. The other three rows hand the receiver to
  // spec_apply, spec_apply_kind and spec_validate without a hold taken in this table.
  static const PyMethodDef rows[] = {
      method_def<ApplyArgs, kApply, apply_impl>("apply", 0, "$self",
                                                "Applies the spec to a value and returns the value to keep."),
      method_def<ApplyArgs, kApplyKind, apply_kind_impl>(
          "_apply", 0, "$self", "Runs only the per-kind application of the spec."),
      method_def<ValidateArgs, kValidate, validate_impl>(
          "_validate", 0, "$self", "Runs only the value checks of the spec; returns None."),
      method_def<FormatArgs, kFormat, format_impl, ReadHold>("format", 0, "$self",
                                                             "The spec as formatted text."),
  };
  return rows;
}

// --- the class ------------------------------------------------------------------

namespace {

// The hash slot makes hash(spec) raise TypeError, so a SpecBase instance cannot be a dict key or
// set member unless a subclass defines its own hash.
const PyType_Slot kSlots[] = {
    slot_def<Py_tp_new, spec_base_new>(),
    slot_def<Py_tp_call, spec_call>(),
    slot_def<Py_tp_str, str_slot>(),
    slot_def<Py_tp_repr, repr_slot>(),
    slot_def<Py_tp_richcompare, spec_richcompare>(),
    {Py_tp_hash, reinterpret_cast<void*>(PyObject_HashNotImplemented)},
    slot_def<Py_nb_or, spec_or>(),
    {0, nullptr},
};

// Each unit supplies its rows through a function. A new unit's methods appear on the class only
// once its function is listed here.
constexpr MethodRows kMethods[] = {pipeline_methods, mutator_methods, spec_ops_methods};
constexpr PropertyRows kProperties[] = {spec_base_properties};

int init_spec_base(PyTypeObject* t) noexcept { return set_class_attr(t, "__vorn_formattable__", Py_True); }

const ClassDef kSpecBaseClass{
    .name = "vorn_core._native.SpecBase",
    .doc = "The native base of every value spec.",
    .basicsize = sizeof(SpecObject),
    .subclassable = true,
    .slots = kSlots,
    .methods = kMethods,
    .properties = kProperties,
    .init_class = init_spec_base,
};
using SpecBaseClass = NativeClass<kSpecBaseClass, &SpecObject::engine, &SpecObject::hold>;

}  // namespace

PyTypeObject* spec_base_type() noexcept { return SpecBaseClass::type(); }

// Wraps an engine in a new object of `type`. The engine is consumed on success and on failure
// alike, so the caller must not use it afterwards.
SpecObject* spec_alloc(PyTypeObject* type, SpecEngine&& e) noexcept {
  PyObject* obj = SpecBaseClass::alloc(type);
  if (!obj) {
    // Moving the engine into a local drops its references here, instead of leaving them in the
    // caller's object for some later point.
    SpecEngine released(std::move(e));
    return nullptr;
  }
  as_spec(obj)->engine = std::move(e);
  return as_spec(obj);
}

}  // namespace vn::typing::value_spec
