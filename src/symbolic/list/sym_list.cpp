// The SymList class: its instance layout over list, the blank instance made
// by __new__, its part in cyclic garbage collection, and its registration
// beside the list bridge's installer.
#include "sym_list.hpp"

#include "../../entry.hpp"
#include "../../errors.hpp"
#include "../../types.hpp"
#include "../../write_back.hpp"
#include "../container_class.hpp"
#include "../json_walk.hpp"
#include "places.hpp"

namespace vn::symbolic::sym_list {

namespace {

using Gc = ContainerGc<SymListState, state, hold_of>;

// SymListObject begins with a PyListObject, which lets the base's own code work on an instance.
PyTypeObject* list_base() noexcept { return &PyList_Type; }

// Declared ahead of its definition to break a circle: `Class` needs `kClass`, `sym_new` needs
// `Class`, and `kClass` points to the slots that name `sym_new`.
extern const ClassDef kClass;
using Class = NativeClass<kClass, &SymListObject::st, &SymListObject::hold>;

// The arguments are ignored here; `init` receives them afterwards.
PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*) { return Class::alloc(type); }

// The places counted for the list go with it: another list may take its address.
void forget_places(PyObject* self) { list_places::forget(self); }

// Indexing uses the mapping slots, which get the key as written, so negative indices and slices
// reach `subscript` unadjusted.
const PyType_Slot kSlots[] = {
    slot_def<Py_tp_new, sym_new>(),
    slot_def<Py_tp_init, init>(),
    slot_def<Py_mp_subscript, subscript>(),
    slot_def<Py_mp_ass_subscript, ass_subscript>(),
    slot_def<Py_nb_add, nb_add>(),
    slot_def<Py_nb_multiply, nb_multiply>(),
    slot_def<Py_nb_inplace_add, nb_inplace_add>(),
    slot_def<Py_nb_inplace_multiply, nb_inplace_multiply>(),
    slot_def<Py_tp_iter, iter>(),
    {0, nullptr},
};

// The entries are functions, so each unit keeps its own table private.
constexpr MethodRows kMethods[] = {read_methods,   topology_methods, write_methods,
                                   assign_methods, wrap_methods,     construct_methods, pickle_methods};
constexpr PropertyRows kProperties[] = {properties};

// The state holds references that list's own traversal does not know, such as the change callback,
// which may refer back to the list. The two extra functions are there for them.
const ClassDef kClass{
    .name = "vorn_core._native.SymList",
    .doc = "SymList(*_args, **_kwargs)\n--\n\nThe native symbolic list: a list that validates its elements and "
           "knows its place in a symbolic tree.",
    .basicsize = sizeof(SymListObject),
    .subclassable = true,
    .gc = true,
    .destroy = forget_places,
    .slots = kSlots,
    .methods = kMethods,
    .properties = kProperties,
    .base = list_base,
    .traverse_extra = Gc::traverse,
    .clear_extra = Gc::clear,
};

PyMethodDef kBridgeMethods[] = {
    ListBridgeCell::method_def(),
    {nullptr, nullptr, 0, nullptr},
};

// Where the node keeps its binding.
bool binding_parts(PyObject* v, BindingParts& out) noexcept {
  if (!check(v)) return false;
  SymListState& s = state(v);
  // These pointers lead into `v` itself, so they are good only while `v` lives. For another value
  // `out` is left untouched.
  out = BindingParts{&s.node, &s.value_spec, &s.wrap, &hold_of(v)};
  return true;
}

}  // namespace

PyTypeObject* type() noexcept { return Class::type(); }

bool check(PyObject* o) noexcept { return Class::check(o); }

int check_storage(PyObject* l) noexcept {
  // Passes for a plain list too. It vouches for the list layout only, so `state` and `hold_of`
  // need `check` instead.
  if (PyList_Check(l)) return 0;
  internal_error(msg::kListStorage);
  return -1;
}

int add_to(PyObject* module) noexcept {
  // Static, as the shared code is given its address and the object must outlive this call.
  static constexpr ContainerKind kKind{child_state, build_wrap_node, nullptr, binding_parts, list_places::holds,
                                       list_places::replaced, peek_parent};
  offer_list_kind(&kKind);
  static constexpr ops::WalkKind kWalked{check, ops::walk_list};
  ops::offer_walk_kind(ops::Walked::List, &kWalked);
  write_back::offer_list_write(core_write_method());
  PyTypeObject* t = type();
  // The class is added under the part of its name after the last dot, SymList.
  if (!t || PyModule_AddType(module, t) < 0) return -1;
  return PyModule_AddFunctions(module, kBridgeMethods);
}

}  // namespace vn::symbolic::sym_list
