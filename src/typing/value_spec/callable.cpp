// The Callable spec class, the one concrete spec class that Python code may
// subclass. Its constructor and subscription are not built yet.
#include "../../types.hpp"
#include "classes.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr char kCallableName[] = "Callable";
using NA = NotAvailable<kCallableName>;

PyMethodDef kMethods[] = {copy_row<SpecClassId::Callable>(), deepcopy_row<SpecClassId::Callable>(),
                          NA::with_type_args_row(), NA::getitem_row(), {}};
PyGetSetDef kGetSet[] = {skip_transform_row<SpecClassId::Callable>(), {}};
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(NA::tp_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};
const ClassDef kCallableClass{
    .name = "vorn_core._native.Callable",
    .doc = "Callable(args=None, kw=None, returns=None, default=..., default_factory=None, transform=None, "
           "callable_type=None, is_noneable=False, frozen=False, strict=None)\n--\n\n",
    .basicsize = sizeof(SpecObject),
    .subclassable = true,
    .destroy = destroy_spec,
    .slots = kSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Callable"); },
};

}  // namespace

PyTypeObject* callable_type() noexcept { return NativeClass<kCallableClass>::type(); }

}  // namespace vn::typing::value_spec
