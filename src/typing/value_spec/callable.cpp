// The Callable spec class, the one concrete spec class that Python code may
// subclass: constructor, subscription and getters (which Functor inherits).
#include "../../args.hpp"
#include "../../types.hpp"
#include "callable.hpp"
#include "callable_surface.hpp"
#include "classes.hpp"
#include "spec_ops.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Connects the Python constructor, getters and subscription of the Callable class to the engine
// builder callable_base. A construction call is parsed into the borrowed pointers of this struct,
// convert_common turns the option arguments into a SpecCommon, callable_base builds the engine
// from the annotations, and wrap_engine moves it into a new object. The getters later read the
// engine's payload under a read hold.
struct CallableArgs {
  PyObject *args, *kw, *returns, *default_value, *default_factory, *transform, *callable_type, *is_noneable,
      *frozen, *strict;
};
// "default" alone shows no default text, because leaving it out differs from passing None:
// convert_common stores the missing value for a null pointer but keeps an explicit None as a real
// default.
constexpr Arg<CallableArgs> kCallableArgs[] = {
    {{"args", false, "None"}, &CallableArgs::args},
    {{"kw", false, "None"}, &CallableArgs::kw},
    {{"returns", false, "None"}, &CallableArgs::returns},
    {{"default", false}, &CallableArgs::default_value},
    {{"default_factory", false, "None"}, &CallableArgs::default_factory},
    {{"transform", false, "None"}, &CallableArgs::transform},
    {{"callable_type", false, "None"}, &CallableArgs::callable_type},
    {{"is_noneable", false, "False"}, &CallableArgs::is_noneable},
    {{"frozen", false, "False"}, &CallableArgs::frozen},
    {{"strict", false, "None"}, &CallableArgs::strict},
};
constexpr Entry<CallableArgs> kCallableCtor{"Callable.__new__", kCallableArgs, 10};

PyObject* callable_construct(PyTypeObject* type, CallableArgs& a) {
  // Options are converted first, so a bad flag fails before any annotation is converted. The
  // braces fill CommonIn by position and every item is a PyObject*, so the compiler would not
  // notice two swapped entries.
  auto c = convert_common({a.default_value, a.default_factory, a.transform, a.is_noneable, a.frozen, a.strict});
  if (!c) return nullptr;
  auto e = callable_base(absent_if_none(a.args), absent_if_none(a.kw), absent_if_none(a.returns),
                         absent_if_none(a.callable_type), false, std::move(*c));
  // `type` is the class being constructed, so a Python subclass gets an instance of itself. A
  // failed build needs no check here, since wrap_engine turns nullopt into nullptr and leaves the
  // error set.
  return wrap_engine(type, std::move(e));
}
using CallableCtor = Constructor<CallableArgs, kCallableCtor, callable_construct>;

constexpr Entry<CallableTypeArgs> kCallableTypeArgsEntry{"Callable.with_type_args", kCallableTypeArgsParams, 1};

const kind::Callable& callable_of(PyObject* self) noexcept {
  // get_if yields nullptr for any other kind and the result is dereferenced unchecked, so this may
  // serve only classes whose engines hold kind::Callable.
  return *as_spec(self)->engine.kind.get_if<kind::Callable>();
}
// Hands out the stored list itself, not a copy, so a change made to it from Python shows in the
// spec.
PyObject* args_get(PyObject* self) { return callable_of(self).args.new_ref(); }
PyObject* kw_get(PyObject* self) { return callable_of(self).kw.new_ref(); }
PyObject* return_get(PyObject* self) { return new_ref_or_none(callable_of(self).return_value); }

PyMethodDef kMethods[] = {
    copy_row<SpecClassId::Callable>(),
    deepcopy_row<SpecClassId::Callable>(),
    from_json_row<SpecClassId::Callable>(),
    callable_type_args_row<kCallableTypeArgsEntry, false, false>(),
    callable_type_args_row<kCallableTypeArgsEntry, false, true>(),
    {},
};
PyGetSetDef kGetSet[] = {
    skip_transform_row<SpecClassId::Callable>(),
    property_def<args_get, ReadHold>("args", "Value specs for positional arguments."),
    property_def<kw_get, ReadHold>("kw", "Names and value specs for keyword arguments."),
    property_def<return_get, ReadHold>("return_value", "Value spec for the return value, or `None`."),
    {},
};
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(CallableCtor::tp_new)},
    {Py_tp_vectorcall, reinterpret_cast<void*>(CallableCtor::vectorcall)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};
const ClassDef kCallableClass{
    .name = "vorn_core._native.Callable",
    .doc = signature_doc(kCallableCtor.sig, "Callable", nullptr, ""),
    .basicsize = sizeof(SpecObject),
    .subclassable = true,
    .slots = kSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Callable"); },
};

}  // namespace

PyTypeObject* callable_type() noexcept { return NativeClass<kCallableClass>::type(); }

}  // namespace vn::typing::value_spec
