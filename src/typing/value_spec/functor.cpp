// The Functor spec class, derived from Callable (whose skip_user_transform
// it inherits). Its constructor and subscription are not built yet.
#include "../../types.hpp"
#include "classes.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr char kFunctorName[] = "Functor";
using NA = NotAvailable<kFunctorName>;

PyMethodDef kMethods[] = {copy_row<SpecClassId::Functor>(), deepcopy_row<SpecClassId::Functor>(),
                          NA::with_type_args_row(), NA::getitem_row(), {}};
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(NA::tp_new)},
    {Py_tp_methods, kMethods},
    {0, nullptr},
};
const ClassDef kFunctorClass{
    .name = "vorn_core._native.Functor",
    .doc = "Functor(args=None, kw=None, returns=None, default=..., default_factory=None, transform=None, "
           "is_noneable=False, frozen=False, strict=None)\n--\n\n"
           "A Callable spec whose values are the host's functors.",
    .basicsize = sizeof(SpecObject),
    .destroy = destroy_spec,
    .slots = kSlots,
    .base = callable_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Functor"); },
};

}  // namespace

PyTypeObject* functor_type() noexcept { return NativeClass<kFunctorClass>::type(); }

}  // namespace vn::typing::value_spec
