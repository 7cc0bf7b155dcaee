// The Union spec class. Its constructor and subscription are not built yet.
#include "../../types.hpp"
#include "classes.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr char kUnionName[] = "Union";
using NA = NotAvailable<kUnionName>;

PyMethodDef kMethods[] = {copy_row<SpecClassId::Union>(), deepcopy_row<SpecClassId::Union>(),
                          NA::with_type_args_row(), NA::getitem_row(), {}};
PyGetSetDef kGetSet[] = {skip_transform_row<SpecClassId::Union>(), {}};
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(NA::tp_new)},
    {Py_tp_methods, kMethods},
    {Py_tp_getset, kGetSet},
    {0, nullptr},
};
const ClassDef kUnionClass{
    .name = "vorn_core._native.Union",
    .doc = "Union(candidates, default=..., default_factory=None, is_noneable=False, frozen=False, "
           "strict=None)\n--\n\n",
    .basicsize = sizeof(SpecObject),
    .destroy = destroy_spec,
    .slots = kSlots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Union"); },
};

}  // namespace

PyTypeObject* union_type() noexcept { return NativeClass<kUnionClass>::type(); }

}  // namespace vn::typing::value_spec
