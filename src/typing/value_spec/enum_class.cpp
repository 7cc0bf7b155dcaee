// The class Enum: a choice among candidate values.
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

}  // namespace

PyTypeObject* enum_type() noexcept { return NativeClass<kEnumClass>::type(); }

}  // namespace vn::typing::value_spec
