// The class Any: every value, with an optional recorded annotation.
#include "../../args.hpp"
#include "../../types.hpp"
#include "classes.hpp"
#include "primitives.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Binds the Any spec to Python. Argument tables describe the constructor and `annotate`, and the
// class definition at the end ties constructor, methods and properties to one type. Construction
// converts the common arguments, builds an engine with a kind::Any payload and wraps it in an
// object of the requested type. Later, `annotate` replaces the annotation in that payload under a
// mutate hold and `_annotation` reads it under a read hold.
constexpr Param kDefault{"default", false};
constexpr Param kFactory{"default_factory", false, "None"};
constexpr Param kFrozen{"frozen", false, "False"};
constexpr Param kStrict{"strict", false, "None"};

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
// The 6 matches the number of rows in `kAnyArgs`, so the two change together.
constexpr Entry<AnyArgs> kAnyCtor{"Any.__new__", kAnyArgs, 6};

PyObject* any_construct(PyTypeObject* type, AnyArgs& a) {
  // This constructor has no parameter for the fourth slot, so a null pointer fills it. If the
  // conversion fails, no engine is built.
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
  // The old annotation lives in `old` until the method returns. Dropping its last reference may
  // run Python code, which then finds the new annotation already in place.
  Ref old = std::move(e.kind.get_if<kind::Any>()->annotation);
  e.kind.get_if<kind::Any>()->annotation = Ref::borrow(a.annotation);
  e.invalidate_repr();
  return Py_NewRef(self);
}

PyObject* any_annotation(PyObject* self) {
  // The result of `get_if` is used unchecked, so the engine must hold a kind::Any payload.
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

PyTypeObject* any_type() noexcept { return NativeClass<kAnyClass>::type(); }

}  // namespace vn::typing::value_spec
