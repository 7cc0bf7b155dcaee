// The Functor spec class, derived from Callable (whose getters and
// skip_user_transform it inherits).
#include "../../args.hpp"
#include "../../types.hpp"
#include "callable.hpp"
#include "callable_surface.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"

namespace vn::typing::value_spec {

namespace {

struct FunctorArgs {
  PyObject *args, *kw, *returns, *default_value, *default_factory, *transform, *is_noneable, *frozen, *strict;
};
constexpr Arg<FunctorArgs> kFunctorArgs[] = {
    {{"args", false, "None"}, &FunctorArgs::args},
    {{"kw", false, "None"}, &FunctorArgs::kw},
    {{"returns", false, "None"}, &FunctorArgs::returns},
    {{"default", false}, &FunctorArgs::default_value},
    {{"default_factory", false, "None"}, &FunctorArgs::default_factory},
    {{"transform", false, "None"}, &FunctorArgs::transform},
    {{"is_noneable", false, "False"}, &FunctorArgs::is_noneable},
    {{"frozen", false, "False"}, &FunctorArgs::frozen},
    {{"strict", false, "None"}, &FunctorArgs::strict},
};
constexpr Entry<FunctorArgs> kFunctorCtor{"Functor.__new__", kFunctorArgs, 9};

PyObject* functor_construct(PyTypeObject*, FunctorArgs& a) {
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  if (!c) return nullptr;
  auto e = callable_base(absent_if_none(a.args), absent_if_none(a.kw), absent_if_none(a.returns), nullptr, true,
                         std::move(*c));
  return wrap_engine(SpecClassId::Functor, std::move(e));
}
using FunctorCtor = Constructor<FunctorArgs, kFunctorCtor, functor_construct>;

constexpr Entry<CallableTypeArgs> kFunctorTypeArgsEntry{"Functor.with_type_args", kCallableTypeArgsParams, 1};

PyMethodDef kMethods[] = {
    copy_row<SpecClassId::Functor>(),
    deepcopy_row<SpecClassId::Functor>(),
    from_json_row<SpecClassId::Functor>(),
    callable_type_args_row<kFunctorTypeArgsEntry, true, false>(),
    callable_type_args_row<kFunctorTypeArgsEntry, true, true>(),
    {},
};
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(FunctorCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(FunctorCtor::vectorcall)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};
const ClassDef kFunctorClass{
    .name = "vorn_core._native.Functor",
    .doc = signature_doc(kFunctorCtor.sig, "Functor", nullptr, "A Callable spec whose values are the host's functors."),
    .basicsize = sizeof(SpecObject),
    .slots = kSlots,
    .base = callable_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Functor"); },
};

}  // namespace

PyTypeObject* functor_type() noexcept { return NativeClass<kFunctorClass>::type(); }

}  // namespace vn::typing::value_spec
