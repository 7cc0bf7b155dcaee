// The SymDict class: its instance layout over dict, the blank instance made
// by __new__, and its part in cyclic garbage collection.
#include "sym_dict.hpp"

#include "../../entry.hpp"
#include "../../types.hpp"
#include "../../write_back.hpp"
#include "../container_class.hpp"
#include "../formalize.hpp"
#include "../markers.hpp"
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

// The attribute read as installed (the direct method-call road compares
// a type's read slot with it).
constexpr getattrofunc kGetattro = bounded<vn::msg::kPanicInSlot, getattro>;

const PyType_Slot kSlots[] = {
    slot_def<Py_tp_new, sym_new>(),
    slot_def<Py_tp_init, sym_init>(),
    {Py_tp_getattro, reinterpret_cast<void*>(kGetattro)},
    slot_def<Py_mp_subscript, subscript>(),
    slot_def<Py_mp_ass_subscript, ass_subscript>(),
    {0, nullptr},
};

constexpr MethodRows kMethods[] = {read_methods,      topology_methods, state_methods,      adopt_methods,
                                   formalize_methods, write_methods,    schemaful_methods, bind_methods,
                                   pickle_methods};
constexpr PropertyRows kProperties[] = {properties};

const ClassDef kClass{
    .name = "vorn_core._native.SymDict",
    .doc = "SymDict(*_args, **_kwargs)\n--\n\nThe native symbolic dict: a dict that knows its place in a symbolic "
           "tree.",
    .basicsize = sizeof(SymDictObject),
    .subclassable = true,
    .gc = true,
    .slots = kSlots,
    .methods = kMethods,
    .properties = kProperties,
    .base = dict_base,
    .traverse_extra = Gc::traverse,
    .clear_extra = Gc::clear,
};

// Where the node keeps its binding.
bool binding_parts(PyObject* v, BindingParts& out) noexcept {
  if (!check(v)) return false;
  SymDictState& s = state(v);
  out = BindingParts{&s.node, &s.value_spec, &s.wrap, &hold_of(v)};
  return true;
}

}  // namespace

PyTypeObject* type() noexcept { return Class::type(); }

bool check(PyObject* o) noexcept { return Class::check(o); }

int add_to(PyObject* module) noexcept {
  static constexpr ContainerKind kKind{child_state, build_wrap_node, kGetattro,  binding_parts,
                                       nullptr,     nullptr,         peek_parent, report_put_back};
  offer_dict_kind(&kKind);
  offer_json_road();
  PyTypeObject* t = type();
  if (!t) return -1;
  write_back::offer_dict_write(reinterpret_cast<objobjargproc>(PyType_GetSlot(t, Py_mp_ass_subscript)));
  write_back::offer_primitive_test(markers::is_primitive_type);
  write_back::offer_transform_maker(symbolic_transform);
  return PyModule_AddType(module, t);
}

}  // namespace vn::symbolic::sym_dict
