// The classes Enum and Any.
#include "../../args.hpp"
#include "../../types.hpp"
#include "classes.hpp"
#include "class_messages.hpp"
#include "primitives.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr Param kDefault{"default", false};
constexpr Param kFactory{"default_factory", false, "None"};
constexpr Param kFrozen{"frozen", false, "False"};
constexpr Param kStrict{"strict", false, "None"};

// --- Enum -------------------------------------------------------------------------

struct EnumArgs {
  PyObject *values, *default_value, *default_factory, *frozen, *strict;
};
constexpr Arg<EnumArgs> kEnumArgs[] = {
    {{"values", true}, &EnumArgs::values}, {kDefault, &EnumArgs::default_value},
    {kFactory, &EnumArgs::default_factory}, {kFrozen, &EnumArgs::frozen},
    {kStrict, &EnumArgs::strict},
};
constexpr Entry<EnumArgs> kEnumCtor{"Enum.__new__", kEnumArgs, 5};

PyObject* enum_construct(PyTypeObject* type, EnumArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, nullptr, nullptr, a.frozen, a.strict});
  return c ? wrap_engine(type, enum_new(a.values, std::move(*c))) : nullptr;
}
using EnumCtor = Constructor<EnumArgs, kEnumCtor, enum_construct>;

struct TypeArgs {
  PyObject* type_args;
};
constexpr Arg<TypeArgs> kTypeArgs[] = {{{"type_args", true}, &TypeArgs::type_args}};
constexpr Entry<TypeArgs> kEnumTypeArgs{"Enum.with_type_args", kTypeArgs, 1};

PyObject* enum_with_type_args(PyObject*, TypeArgs& a) {
  Ref args = Ref::steal(as_type_args(a.type_args));
  if (!args) return nullptr;
  if (PyTuple_GET_SIZE(args.get()) < 2) {
    PyErr_Format(PyExc_TypeError, msg::kEnumTypeArgs, a.type_args);
    return nullptr;
  }
  Ref values = Ref::steal(PySequence_List(args.get()));
  auto c = values ? SpecCommon::defaults() : std::nullopt;
  return c ? wrap_engine(SpecClassId::Enum, enum_new(values.get(), std::move(*c))) : nullptr;
}

PyObject* enum_values(PyObject* self) { return as_spec(self)->engine.kind.get_if<kind::Enum>()->values.new_ref(); }

PyMethodDef kEnumMethods[] = {
    copy_row<SpecClassId::Enum>(),
    deepcopy_row<SpecClassId::Enum>(),
    from_json_row<SpecClassId::Enum>(),
    method_def<TypeArgs, kEnumTypeArgs, enum_with_type_args>("with_type_args", METH_CLASS, "$cls",
                                                             "An Enum spec over the given candidates."),
    method_def<TypeArgs, kEnumTypeArgs, enum_with_type_args>("__class_getitem__", METH_CLASS, "$cls",
                                                             "Enum[a, b, ...]: an Enum spec over them."),
    {},
};
PyGetSetDef kEnumGetSet[] = {
    skip_transform_row<SpecClassId::Enum>(),
    property_def<enum_values, ReadHold>("values", "The candidate values (the spec's own list)."),
    property_def<enum_values, ReadHold>("_values", "Same as `values`."),
    {},
};
const PyType_Slot kEnumSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(EnumCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(EnumCtor::vectorcall)},
    {Py_tp_methods, kEnumMethods},
    {Py_tp_getset, kEnumGetSet},
    {0, nullptr},
};
const ClassDef kEnumClass{
    .name = "vorn_core._native.Enum",
    .doc = signature_doc(kEnumCtor.sig, "Enum", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kEnumSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Enum"); },
};

// --- Any --------------------------------------------------------------------------

struct AnyArgs {
  PyObject *default_value, *default_factory, *annotation, *transform, *frozen, *strict;
};
constexpr Arg<AnyArgs> kAnyArgs[] = {
    {kDefault, &AnyArgs::default_value},
    {kFactory, &AnyArgs::default_factory},
    {{"annotation", false}, &AnyArgs::annotation},
    {{"transform", false, "None"}, &AnyArgs::transform},
    {kFrozen, &AnyArgs::frozen},
    {kStrict, &AnyArgs::strict},
};
constexpr Entry<AnyArgs> kAnyCtor{"Any.__new__", kAnyArgs, 6};

PyObject* any_construct(PyTypeObject* type, AnyArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, nullptr, a.frozen, a.strict}, true);
  return c ? wrap_engine(type, any_new(a.annotation, std::move(*c))) : nullptr;
}
using AnyCtor = Constructor<AnyArgs, kAnyCtor, any_construct>;

struct AnnotateArgs {
  PyObject* annotation;
};
constexpr Arg<AnnotateArgs> kAnnotateArgs[] = {{{"annotation", true}, &AnnotateArgs::annotation}};
constexpr Entry<AnnotateArgs> kAnnotate{"Any.annotate", kAnnotateArgs, 1};

PyObject* annotate(PyObject* self, AnnotateArgs& a) {
  SpecEngine& e = as_spec(self)->engine;
  Ref old = std::move(e.kind.get_if<kind::Any>()->annotation);
  e.kind.get_if<kind::Any>()->annotation = Ref::borrow(a.annotation);
  e.invalidate_repr();
  return Py_NewRef(self);
}

PyObject* any_annotation(PyObject* self) {
  return as_spec(self)->engine.kind.get_if<kind::Any>()->annotation.new_ref();
}

PyMethodDef kAnyMethods[] = {
    copy_row<SpecClassId::Any>(),
    deepcopy_row<SpecClassId::Any>(),
    from_json_row<SpecClassId::Any>(),
    method_def<AnnotateArgs, kAnnotate, annotate, MutateHold>("annotate", 0, "$self",
                                                              "Records the annotation; returns the spec."),
    {},
};
PyGetSetDef kAnyGetSet[] = {
    skip_transform_row<SpecClassId::Any>(),
    property_def<any_annotation, ReadHold>("_annotation", "The recorded annotation (the missing value when none)."),
    {},
};
const PyType_Slot kAnySlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(AnyCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(AnyCtor::vectorcall)},
    {Py_tp_methods, kAnyMethods},
    {Py_tp_getset, kAnyGetSet},
    {0, nullptr},
};
const ClassDef kAnyClass{
    .name = "vorn_core._native.Any",
    .doc = signature_doc(kAnyCtor.sig, "Any", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .slots = kAnySlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Any"); },
};

}  // namespace

PyTypeObject* enum_type() noexcept { return NativeClass<kEnumClass>::type(); }
PyTypeObject* any_type() noexcept { return NativeClass<kAnyClass>::type(); }

}  // namespace vn::typing::value_spec
