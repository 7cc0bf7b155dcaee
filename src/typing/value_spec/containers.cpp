// The container spec classes List, Tuple and Dict. Their constructors and
// subscriptions are not built yet; the classes and their copy family are.
#include "../../types.hpp"
#include "classes.hpp"

namespace vn::typing::value_spec {

namespace {

constexpr char kListName[] = "List";
constexpr char kTupleName[] = "Tuple";
constexpr char kDictName[] = "Dict";

template <SpecClassId Id, const char* Name>
struct Tables {
  using NA = NotAvailable<Name>;
  static inline PyMethodDef methods[] = {copy_row<Id>(), deepcopy_row<Id>(), NA::with_type_args_row(),
                                         NA::getitem_row(), {}};
  static inline PyGetSetDef getset[] = {skip_transform_row<Id>(), {}};
  static inline const PyType_Slot slots[] = {
      {Py_tp_new, reinterpret_cast<void*>(NA::tp_new)},
      {Py_tp_methods, methods},
      {Py_tp_getset, getset},
      {0, nullptr},
  };
};
using ListTables = Tables<SpecClassId::List, kListName>;
using TupleTables = Tables<SpecClassId::Tuple, kTupleName>;
using DictTables = Tables<SpecClassId::Dict, kDictName>;

const ClassDef kListClass{
    .name = "vorn_core._native.List",
    .doc = "List(element_value, default=..., default_factory=None, min_size=None, max_size=None, size=None, "
           "transform=None, is_noneable=False, frozen=False, strict=None, *, min_length=None, "
           "max_length=None, symbolic=None, auto_wrap=True)\n--\n\n",
    .basicsize = sizeof(SpecObject),
    .destroy = destroy_spec,
    .slots = ListTables::slots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.List"); },
};
const ClassDef kTupleClass{
    .name = "vorn_core._native.Tuple",
    .doc = "Tuple(element_values, default=..., default_factory=None, min_size=None, max_size=None, "
           "size=None, transform=None, is_noneable=False, frozen=False, strict=None, *, min_length=None, "
           "max_length=None)\n--\n\n",
    .basicsize = sizeof(SpecObject),
    .destroy = destroy_spec,
    .slots = TupleTables::slots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Tuple"); },
};
const ClassDef kDictClass{
    .name = "vorn_core._native.Dict",
    .doc = "Dict(schema=None, default=..., default_factory=None, transform=None, is_noneable=False, "
           "frozen=False, strict=None, *, symbolic=None, auto_wrap=True)\n--\n\n",
    .basicsize = sizeof(SpecObject),
    .destroy = destroy_spec,
    .slots = DictTables::slots,
    .base = spec_base_type,
    .init_class = [](PyTypeObject* t) noexcept { return set_serialization_key(t, "vorn.typing.Dict"); },
};

}  // namespace

PyTypeObject* list_type() noexcept { return NativeClass<kListClass>::type(); }
PyTypeObject* tuple_type() noexcept { return NativeClass<kTupleClass>::type(); }
PyTypeObject* dict_type() noexcept { return NativeClass<kDictClass>::type(); }

}  // namespace vn::typing::value_spec
