// The classes Bool, Str, Int and Float.
#include "../../args.hpp"
#include "../../types.hpp"
#include "classes.hpp"
#include "class_messages.hpp"
#include "primitives.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// The same rows exist in object_type.cpp, local to each file, so a change to a shared parameter
// has to be made in both places.
constexpr Param kDefault{"default", false};
constexpr Param kFactory{"default_factory", false, "None"};
constexpr Param kNoneable{"is_noneable", false, "False"};
constexpr Param kFrozen{"frozen", false, "False"};
constexpr Param kStrict{"strict", false, "None"};

struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};

// --- Bool -------------------------------------------------------------------------

struct BoolArgs {
  PyObject *default_value, *default_factory, *is_noneable, *frozen, *strict;
};
constexpr Arg<BoolArgs> kBoolArgs[] = {
    {kDefault, &BoolArgs::default_value}, {kFactory, &BoolArgs::default_factory},
    {kNoneable, &BoolArgs::is_noneable},  {kFrozen, &BoolArgs::frozen},
    {kStrict, &BoolArgs::strict},
};
// The 5 equals the number of rows in kBoolArgs; the other constructor entries in this file follow
// the same pattern, 6 for Str and 11 for the numbers.
constexpr Entry<BoolArgs> kBoolCtor{"Bool.__new__", kBoolArgs, 5};

// Converts the common arguments, builds the engine and wraps it in `type`, so a subclass call
// yields its own class. The nullptr sits in the transform position, since none of the constructors
// in this file takes a transform.
PyObject* bool_construct(PyTypeObject* type, BoolArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, nullptr, a.is_noneable, a.frozen, a.strict});
  return c ? wrap_engine(type, bool_new(std::move(*c))) : nullptr;
}
using BoolCtor = Constructor<BoolArgs, kBoolCtor, bool_construct>;

PyMethodDef kBoolMethods[] = {copy_row<SpecClassId::Bool>(), deepcopy_row<SpecClassId::Bool>(),
                             from_json_row<SpecClassId::Bool>(), {}};
PyGetSetDef kBoolGetSet[] = {skip_transform_row<SpecClassId::Bool>(), {}};
// tp_new and vectorcall come from one Constructor, so both ways of calling the class bind
// arguments alike and end in bool_construct.
const PyType_Slot kBoolSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(BoolCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(BoolCtor::vectorcall)},
    {Py_tp_methods, kBoolMethods},
    {Py_tp_getset, kBoolGetSet},
    {0, nullptr},
};
// Each class definition here has the same shape: the shared SpecObject layout and spec base, its
// own slots, and a serialization key under `vorn.typing` instead of the native module name.
const ClassDef kBoolClass{
    .name = "vorn_core._native.Bool",
    .doc = signature_doc(kBoolCtor.sig, "Bool", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kBoolSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Bool"); },
};

// --- Str --------------------------------------------------------------------------

struct StrArgs {
  // Differs from the Bool arguments by `regex`, which is specific to Str and does not go through
  // convert_common.
  PyObject *default_value, *default_factory, *regex, *is_noneable, *frozen, *strict;
};
constexpr Arg<StrArgs> kStrArgs[] = {
    {kDefault, &StrArgs::default_value}, {kFactory, &StrArgs::default_factory},
    {{"regex", false, "None"}, &StrArgs::regex}, {kNoneable, &StrArgs::is_noneable},
    {kFrozen, &StrArgs::frozen}, {kStrict, &StrArgs::strict},
};
constexpr Entry<StrArgs> kStrCtor{"Str.__new__", kStrArgs, 6};

PyObject* str_construct(PyTypeObject* type, StrArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, nullptr, a.is_noneable, a.frozen, a.strict});
  // `regex` is handed to str_new as it was bound, without the absent_if_none step that the number
  // bounds get.
  return c ? wrap_engine(type, str_new(a.regex, std::move(*c))) : nullptr;
}
using StrCtor = Constructor<StrArgs, kStrCtor, str_construct>;

constexpr Entry<TypeArgs> kStrTypeArgs{"Str.with_type_args", kTypeArgs, 1};
// Serves both `with_type_args` and `__class_getitem__`, so Str["a+"] gives the spec itself, with
// no generic_getitem_result step as for Object. The receiving class is ignored and the result is
// built for SpecClassId::Str.
PyObject* str_with_type_args(PyObject*, TypeArgs& a) {
  Ref args = Ref::steal(as_type_args(a.type_args));
  if (!args) return nullptr;
  // Str["a", "b"] arrives as two arguments and fails here; the message shows the argument as it
  // was passed.
  if (PyTuple_GET_SIZE(args.get()) != 1) {
    PyErr_Format(PyExc_TypeError, msg::kStrTypeArgs, a.type_args);
    return nullptr;
  }
  auto c = SpecCommon::defaults();
  // The pattern is borrowed from `args`, which stays alive until this function returns.
  return c ? wrap_engine(SpecClassId::Str, str_new(PyTuple_GET_ITEM(args.get(), 0), std::move(*c))) : nullptr;
}

// The kind pointer is used untested, which holds because this getter is listed for the Str class
// alone. A spec without a pattern answers None.
PyObject* str_regex(PyObject* self) { return new_ref_or_none(as_spec(self)->engine.kind.get_if<kind::Str>()->regex); }

PyMethodDef kStrMethods[] = {
    copy_row<SpecClassId::Str>(),
    deepcopy_row<SpecClassId::Str>(),
    from_json_row<SpecClassId::Str>(),
    method_def<TypeArgs, kStrTypeArgs, str_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                           "A Str spec matching a regular expression."),
    method_def<TypeArgs, kStrTypeArgs, str_with_type_args>("__class_getitem__", METH_CLASS, "$cls",
                                                           "Str[regex]: a Str spec matching it."),
    {},
};
// `regex` and `_regex` share one getter, so the two names cannot disagree.
PyGetSetDef kStrGetSet[] = {
    skip_transform_row<SpecClassId::Str>(),
    property_def<str_regex, ReadHold>("regex", "The compiled regular expression, or None."),
    property_def<str_regex, ReadHold>("_regex", "Same as `regex`."),
    {},
};
const PyType_Slot kStrSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(StrCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(StrCtor::vectorcall)},
    {Py_tp_methods, kStrMethods},
    {Py_tp_getset, kStrGetSet},
    {0, nullptr},
};
const ClassDef kStrClass{
    .name = "vorn_core._native.Str",
    .doc = signature_doc(kStrCtor.sig, "Str", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kStrSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Str"); },
};

// --- Int and Float ------------------------------------------------------------------

struct NumberArgs {
  // The bounds come in two styles, min_value/max_value and the four comparison names. All six are
  // kept apart here and are first brought together in number_new.
  PyObject *default_value, *default_factory, *min_value, *max_value, *is_noneable, *frozen, *strict;
  PyObject *gt, *ge, *lt, *le;
};
constexpr Arg<NumberArgs> kNumberArgs[] = {
    {kDefault, &NumberArgs::default_value},
    {kFactory, &NumberArgs::default_factory},
    {{"min_value", false, "None"}, &NumberArgs::min_value},
    {{"max_value", false, "None"}, &NumberArgs::max_value},
    {kNoneable, &NumberArgs::is_noneable},
    {kFrozen, &NumberArgs::frozen},
    {kStrict, &NumberArgs::strict},
    {{"gt", false, "None"}, &NumberArgs::gt},
    {{"ge", false, "None"}, &NumberArgs::ge},
    {{"lt", false, "None"}, &NumberArgs::lt},
    {{"le", false, "None"}, &NumberArgs::le},
};
// Int and Float share the argument table but have separate entries, so that each carries its own
// constructor name.
constexpr Entry<NumberArgs> kIntCtor{"Int.__new__", kNumberArgs, 11};
constexpr Entry<NumberArgs> kFloatCtor{"Float.__new__", kNumberArgs, 11};

template <bool IsFloat>
PyObject* number_construct(PyTypeObject* type, NumberArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, nullptr, a.is_noneable, a.frozen, a.strict});
  if (!c) return nullptr;
  // absent_if_none makes an explicit None count as no bound, while 0 remains a real bound. The
  // values are filled by position (min, max, gt, ge, lt, le), so this order must follow the
  // members of NumberBounds.
  NumberBounds b{absent_if_none(a.min_value), absent_if_none(a.max_value), absent_if_none(a.gt),
                 absent_if_none(a.ge),        absent_if_none(a.lt),        absent_if_none(a.le)};
  return wrap_engine(type, number_new(IsFloat, b, std::move(*c)));
}
using IntCtor = Constructor<NumberArgs, kIntCtor, number_construct<false>>;
using FloatCtor = Constructor<NumberArgs, kFloatCtor, number_construct<true>>;

// Builds a number spec from exactly two type arguments. Int[1, 5] gives the bounds 1 and 5,
// Int[None, 5] leaves the lower one open, and Int[5] is an error because it has one argument.
template <bool IsFloat>
PyObject* number_with_type_args(PyObject*, TypeArgs& a) {
  // Needed for the error text alone; the class of the result is chosen by IsFloat at the end.
  const char* label = IsFloat ? "Float" : "Int";
  Ref args = Ref::steal(as_type_args(a.type_args));
  if (!args) return nullptr;
  if (PyTuple_GET_SIZE(args.get()) != 2) return number_type_args_error(label, a.type_args);
  auto c = SpecCommon::defaults();
  if (!c) return nullptr;
  // A None argument becomes an empty Ref, which is how an open bound is passed on.
  Ref lo = Ref::borrow(absent_if_none(PyTuple_GET_ITEM(args.get(), 0)));
  Ref hi = Ref::borrow(absent_if_none(PyTuple_GET_ITEM(args.get(), 1)));
  // Goes to number_base instead of number_new, because the two values are already the inclusive
  // lower and upper bounds and there are no gt, ge, lt or le to combine.
  return wrap_engine(IsFloat ? SpecClassId::Float : SpecClassId::Int,
                     number_base(IsFloat, std::move(lo), std::move(hi), std::move(*c)));
}
constexpr Entry<TypeArgs> kIntTypeArgs{"Int.with_type_args", kTypeArgs, 1};
constexpr Entry<TypeArgs> kFloatTypeArgs{"Float.with_type_args", kTypeArgs, 1};

// One getter serves both Int and Float, since both keep their bounds in kind::Number. It does not
// test the kind, so it must be listed for number classes alone.
PyObject* min_of(PyObject* self) {
  return new_ref_or_none(as_spec(self)->engine.kind.get_if<kind::Number>()->min_value);
}
PyObject* max_of(PyObject* self) {
  return new_ref_or_none(as_spec(self)->engine.kind.get_if<kind::Number>()->max_value);
}

// Gives Int and Float separate tables from one text. The entry is a template parameter, so each
// class binds type arguments under its own name. The tables are static members because Python
// keeps pointing at the rows for as long as the type lives.
template <SpecClassId Id, const Entry<TypeArgs>& E, bool IsFloat>
struct NumberTables {
  static inline PyMethodDef methods[] = {
      copy_row<Id>(),
      deepcopy_row<Id>(),
      from_json_row<Id>(),
      method_def<TypeArgs, E, number_with_type_args<IsFloat>>("with_type_args", METH_CLASS, "$cls",
                                                              "A spec with the inclusive bounds (min, max)."),
      method_def<TypeArgs, E, number_with_type_args<IsFloat>>("__class_getitem__", METH_CLASS, "$cls",
                                                              "[min, max]: a spec with these inclusive bounds."),
      {},
  };
  // The underscored names use the same getters as the public ones, so both always show the same
  // bound.
  static inline PyGetSetDef getset[] = {
      skip_transform_row<Id>(),
      property_def<min_of, ReadHold>("min_value", "The inclusive lower bound, or None."),
      property_def<max_of, ReadHold>("max_value", "The inclusive upper bound, or None."),
      property_def<min_of, ReadHold>("_min_value", "Same as `min_value`."),
      property_def<max_of, ReadHold>("_max_value", "Same as `max_value`."),
      {},
  };
};
using IntTables = NumberTables<SpecClassId::Int, kIntTypeArgs, false>;
using FloatTables = NumberTables<SpecClassId::Float, kFloatTypeArgs, true>;

// The constructor and the tables must be of the same number kind: a Float table here would still
// compile and give Int the wrong copy and subscript methods.
const PyType_Slot kIntSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(IntCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(IntCtor::vectorcall)},
    {Py_tp_methods, IntTables::methods},
    {Py_tp_getset, IntTables::getset},
    {0, nullptr},
};
const PyType_Slot kFloatSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(FloatCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(FloatCtor::vectorcall)},
    {Py_tp_methods, FloatTables::methods},
    {Py_tp_getset, FloatTables::getset},
    {0, nullptr},
};
const ClassDef kIntClass{
    .name = "vorn_core._native.Int",
    .doc = signature_doc(kIntCtor.sig, "Int", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kIntSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Int"); },
};
const ClassDef kFloatClass{
    .name = "vorn_core._native.Float",
    .doc = signature_doc(kFloatCtor.sig, "Float", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kFloatSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Float"); },
};

}  // namespace

// Each accessor goes through NativeClass for its own definition; these four functions are how code
// outside this file reaches the classes, whose definitions are local to it.
PyTypeObject* bool_type() noexcept { return NativeClass<kBoolClass>::type(); }
PyTypeObject* str_type() noexcept { return NativeClass<kStrClass>::type(); }
PyTypeObject* int_type() noexcept { return NativeClass<kIntClass>::type(); }
PyTypeObject* float_type() noexcept { return NativeClass<kFloatClass>::type(); }

}  // namespace vn::typing::value_spec
