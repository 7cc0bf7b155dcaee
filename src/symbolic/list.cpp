// The SymList class: its instance layout over list, the blank instance made
// by __new__, its part in cyclic garbage collection, and its registration
// beside the list bridge's installer.
#include "list.hpp"

#include <utility>
#include <vector>

#include "../errors.hpp"
#include "../nomem.hpp"
#include "../types.hpp"

namespace vn::symbolic::sym_list {

namespace {

// Reports the node's references, the bound spec and the callback; nothing
// while another operation writes the state.
int traverse_state(PyObject* self, visitproc visit, void* arg) {
  if (hold_of(self).is_exclusive()) return 0;
  const SymListState& s = state(self);
  Py_VISIT(s.node.topo_parent.get());
  Py_VISIT(s.node.topo_path.get());
  Py_VISIT(s.node.sym_origin.get());
  Py_VISIT(s.value_spec.get());
  Py_VISIT(s.onchange_callback.get());
  return 0;
}

// Drops the same references; the flags and the assign policy stay. They
// leave the object before they are released.
void clear_state(PyObject* self) {
  SymListState& s = state(self);
  Released node = s.node.clear_refs();
  Ref spec = std::move(s.value_spec);
  Ref callback = std::move(s.onchange_callback);
}

PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*);

// The method table: each unit's methods, one after another. Type objects
// keep a pointer into it, so it lives for the process.
PyMethodDef* merged_methods() {
  static std::vector<PyMethodDef> table;
  if (!table.empty()) return table.data();
  std::vector<PyMethodDef> t;
  for (auto part : {read_methods(), topology_methods(), write_methods(), construct_methods()}) {
    t.insert(t.end(), part.begin(), part.end());
  }
  t.push_back({nullptr, nullptr, 0, nullptr});
  table = std::move(t);
  return table.data();
}

PyTypeObject* list_base() noexcept { return &PyList_Type; }

extern const ClassDef kClass;
using Class = NativeClass<kClass, &SymListObject::st, &SymListObject::hold>;

PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*) { return Class::alloc(type); }

constexpr int kMethodsSlot = 4;
// Slots that need the merged method table are added when the class is made.
PyType_Slot g_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(sym_new)},
    {Py_tp_init, reinterpret_cast<void*>(init)},
    {Py_mp_subscript, reinterpret_cast<void*>(subscript)},
    {Py_tp_iter, reinterpret_cast<void*>(iter)},
    {Py_tp_methods, nullptr},
    {Py_tp_getset, nullptr},
    {0, nullptr},
};

int prepare_slots() noexcept {
  if (g_slots[kMethodsSlot].pfunc) return 0;
  PyMethodDef* methods = guarded<PyMethodDef*>(nullptr, [] { return merged_methods(); });
  if (!methods) return -1;
  g_slots[kMethodsSlot].pfunc = methods;
  g_slots[kMethodsSlot + 1].pfunc = const_cast<PyGetSetDef*>(properties());
  return 0;
}

const ClassDef kClass{
    .name = "vorn_core._native.SymList",
    .doc = "SymList(*_args, **_kwargs)\n--\n\nThe native symbolic list: a list that validates its elements and "
           "knows its place in a symbolic tree.",
    .basicsize = sizeof(SymListObject),
    .subclassable = true,
    .gc = true,
    .slots = g_slots,
    .base = list_base,
    .traverse_extra = traverse_state,
    .clear_extra = clear_state,
};

PyMethodDef kBridgeMethods[] = {
    ListBridgeCell::method_def(),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* type() noexcept {
  if (prepare_slots() < 0) return nullptr;
  return Class::type();
}

bool check(PyObject* o) noexcept { return Class::check(o); }

int check_storage(PyObject* l) noexcept {
  if (PyList_Check(l)) return 0;
  internal_error(msg::kListStorage);
  return -1;
}

int add_to(PyObject* module) noexcept {
  PyTypeObject* t = type();
  if (!t || PyModule_AddType(module, t) < 0) return -1;
  return PyModule_AddFunctions(module, kBridgeMethods);
}

}  // namespace vn::symbolic::sym_list
