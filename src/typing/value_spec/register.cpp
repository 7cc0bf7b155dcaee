// Registration of the value-spec classes on the module, in their fixed
// order, each also recorded in the engine's class registry.
#include "../../registry.hpp"
#include "../field.hpp"
#include "classes.hpp"
#include "schema_link.hpp"

namespace vn {

namespace {

using typing::value_spec::SpecClassId;

// Pairs an id with the accessor that yields its class. The row holds the accessor, not the type
// pointer, so a class is asked for only when `add_classes` reaches its row.
struct ClassEntry {
  SpecClassId id;
  PyTypeObject* (*type)() noexcept;
};

// Stops at the first failure with -1. Rows handled before it stay on the module and keep their
// recorded ids; nothing is rolled back.
int add_classes(PyObject* module, std::initializer_list<ClassEntry> entries) noexcept {
  for (const ClassEntry& e : entries) {
    PyTypeObject* t = e.type();
    // PyModule_AddType takes its own reference and derives the attribute name from the type's
    // `tp_name`, so the Python name does not come from this table.
    if (!t || PyModule_AddType(module, t) < 0) return -1;
    // Comes after the add, so a row whose add failed is never offered.
    typing::value_spec::offer_spec_class(e.id, t);
  }
  return 0;
}

}  // namespace

int register_typing_classes(PyObject* module) noexcept {
  namespace vs = typing::value_spec;
  if (add_classes(module, {
                              {SpecClassId::SpecBase, vs::spec_base_type},
                              {SpecClassId::Bool, vs::bool_type},
                              {SpecClassId::Str, vs::str_type},
                              {SpecClassId::Int, vs::int_type},
                              {SpecClassId::Float, vs::float_type},
                              {SpecClassId::Enum, vs::enum_type},
                              {SpecClassId::Any, vs::any_type},
                              {SpecClassId::List, vs::list_type},
                              {SpecClassId::Tuple, vs::tuple_type},
                              {SpecClassId::Union, vs::union_type},
                              {SpecClassId::Object, vs::object_type},
                              {SpecClassId::Type, vs::type_type},
                          }) < 0)
    return -1;
  if (typing::field::register_field(module) < 0) return -1;
  // Schema: not a value spec, so it is not recorded in the class registry.
  if (typing::schema::register_schema(module) < 0) return -1;
  // Module attributes are inserted in call order, so these three follow Field and Schema; moving a
  // row to the first table changes that order.
  return add_classes(module, {
                                 {SpecClassId::Dict, vs::dict_type},
                                 {SpecClassId::Callable, vs::callable_type},
                                 {SpecClassId::Functor, vs::functor_type},
                             });
}

}  // namespace vn
