// The SymDict class: its instance layout over dict, the blank instance made
// by __new__, and its part in cyclic garbage collection.
#include "sym_dict.hpp"

#include <utility>
#include <vector>

#include "../../nomem.hpp"
#include "../../types.hpp"
#include "../container_class.hpp"
#include "../messages.hpp"

namespace vn::symbolic::sym_dict {

namespace {

using Gc = ContainerGc<SymDictState, state, hold_of>;

// A blank instance of `type`; the arguments are ignored.
PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*);

PyTypeObject* dict_base() noexcept { return &PyDict_Type; }

extern const ClassDef kClass;
using Class = NativeClass<kClass, &SymDictObject::st, &SymDictObject::hold>;

PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*) { return Class::alloc(type); }

// Slots that need the merged method table are added when the class is made.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sym_new)},
    {Py_tp_init, reinterpret_cast<void*>(sym_init)},
    {Py_tp_getattro, reinterpret_cast<void*>(getattro)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_mp_ass_subscript, reinterpret_cast<void*>(ass_subscript)},
    {Py_tp_methods, nullptr},
    {Py_tp_getset, nullptr},
    {0, nullptr},
};

int prepare_slots() noexcept {
  static std::vector<PyMethodDef> table;
  return fill_table_slots(g_slots, table,
                          {read_methods(), topology_methods(), state_methods(), adopt_methods(), formalize_methods(),
                           write_methods(), schemaful_methods(), bind_methods()},
                          properties());
}

const ClassDef kClass{
    .name = "vorn_core._native.SymDict",
    .doc = "SymDict(*_args, **_kwargs)\n--\n\nThe native symbolic dict: a dict that knows its place in a symbolic "
           "tree.",
    .basicsize = sizeof(SymDictObject),
    .subclassable = true,
    .gc = true,
    .slots = g_slots,
    .base = dict_base,
    .traverse_extra = Gc::traverse,
    .clear_extra = Gc::clear,
};

}  // namespace

PyTypeObject* type() noexcept {
  if (prepare_slots() < 0) return nullptr;
  return Class::type();
}

bool check(PyObject* o) noexcept { return Class::check(o); }

int add_to(PyObject* module) noexcept {
  static constexpr ContainerKind kKind{child_state, build_wrap_node, getattro};
  offer_dict_kind(&kKind);
  offer_json_road();
  PyTypeObject* t = type();
  return t ? PyModule_AddType(module, t) : -1;
}

}  // namespace vn::symbolic::sym_dict
