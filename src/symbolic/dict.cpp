// The SymDict class: its instance layout over dict, the blank instance made
// by __new__, and its part in cyclic garbage collection.
#include "dict.hpp"

#include <utility>
#include <vector>

#include "../nomem.hpp"
#include "../types.hpp"
#include "messages.hpp"

namespace vn::symbolic::sym_dict {

namespace {

// Reports the node's references, the bound spec and the callback; nothing
// while another operation writes the state.
int traverse_state(PyObject* self, visitproc visit, void* arg) {
  if (hold_of(self).is_exclusive()) return 0;
  const SymDictState& s = state(self);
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
  SymDictState& s = state(self);
  Released node = s.node.clear_refs();
  Ref spec = std::move(s.value_spec);
  Ref callback = std::move(s.onchange_callback);
}

// A blank instance of `type`; the arguments are ignored.
PyObject* sym_new(PyTypeObject* type, PyObject*, PyObject*);

// The method table: each unit's methods, one after another. Type objects
// keep a pointer into it, so it lives for the process.
PyMethodDef* merged_methods() {
  static std::vector<PyMethodDef> table;
  if (!table.empty()) return table.data();
  std::vector<PyMethodDef> t;
  for (auto part : {read_methods(), topology_methods(), state_methods(), adopt_methods(), formalize_methods(), write_methods(),
                    schemaful_methods(), bind_methods()}) {
    t.insert(t.end(), part.begin(), part.end());
  }
  t.push_back({nullptr, nullptr, 0, nullptr});
  table = std::move(t);
  return table.data();
}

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
  if (g_slots[5].pfunc) return 0;
  PyMethodDef* methods = guarded<PyMethodDef*>(nullptr, [] { return merged_methods(); });
  if (!methods) return -1;
  g_slots[5].pfunc = methods;
  g_slots[6].pfunc = const_cast<PyGetSetDef*>(properties());
  return 0;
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
    .traverse_extra = traverse_state,
    .clear_extra = clear_state,
};

}  // namespace

PyTypeObject* type() noexcept {
  if (prepare_slots() < 0) return nullptr;
  return Class::type();
}

bool check(PyObject* o) noexcept { return Class::check(o); }

int add_to(PyObject* module) noexcept {
  PyTypeObject* t = type();
  return t ? PyModule_AddType(module, t) : -1;
}

}  // namespace vn::symbolic::sym_dict
