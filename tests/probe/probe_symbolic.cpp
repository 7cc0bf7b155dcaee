// Probe functions for the symbolic side: the probe's own SymDict,
// container-bridge installer, flag scopes and KeyPath, the state that has no Python surface yet (the
// tree switch and the assign policy, and the binding claim of the module's
// own nodes), a hold taken around a call, and the adoption routines other
// containers call natively.
#include <Python.h>

#include "args.hpp"
#include "flags.hpp"
#include "hold.hpp"
#include "ref.hpp"
#include "registry.hpp"
#include "symbolic/adopt.hpp"
#include "symbolic/bridge.hpp"
#include "symbolic/dict/sym_dict.hpp"
#include "symbolic/fast_calls.hpp"
#include "symbolic/formalize.hpp"
#include "symbolic/list/sym_list.hpp"
#include "symbolic/markers.hpp"
#include "symbolic/node_kinds.hpp"
#include "symbolic/object/mod.hpp"

namespace vn::probe {

namespace {

namespace sd = symbolic::sym_dict;
namespace adopt = symbolic::adopt;

bool need_dict(PyObject* d) {
  if (sd::check(d)) return true;
  PyErr_SetString(PyExc_TypeError, "a SymDict of the probe module is needed");
  return false;
}

// symdict_set(d, enable_topo=None, assign=...): None leaves enable_topo; an
// assign of None clears the policy.
PyObject* symdict_set(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"d", "enable_topo", "assign", nullptr};
  PyObject* d;
  PyObject* topo = Py_None;
  PyObject* assign = Py_Ellipsis;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO", const_cast<char**>(names), &d, &topo, &assign)) {
    return nullptr;
  }
  if (!need_dict(d)) return nullptr;
  symbolic::SymDictState& s = sd::state(d);
  if (topo != Py_None) s.enable_topo = PyObject_IsTrue(topo);
  if (assign != Py_Ellipsis) s.assign = Ref::borrow(assign == Py_None ? nullptr : assign);
  Py_RETURN_NONE;
}

// held(d, exclusive, fn): fn() while a hold of the dict's state is taken.
PyObject* held(PyObject*, PyObject* args) {
  PyObject* d;
  int exclusive;
  PyObject* fn;
  if (!PyArg_ParseTuple(args, "OpO", &d, &exclusive, &fn) || !need_dict(d)) return nullptr;
  Hold h(sd::hold_of(d), exclusive ? HoldMode::Exclusive : HoldMode::Shared, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return PyObject_CallNoArgs(fn);
}

// The node state of a SymDict or SymList of the module itself (this copy
// has the same layout), or null with TypeError.
symbolic::SymNode* module_node(PyObject* v) {
  Ref native = Ref::steal(PyImport_ImportModule("vorn_core._native"));
  Ref dict_cls = Ref::steal(native ? PyObject_GetAttrString(native.get(), "SymDict") : nullptr);
  Ref list_cls = Ref::steal(dict_cls ? PyObject_GetAttrString(native.get(), "SymList") : nullptr);
  if (!list_cls) return nullptr;
  if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(dict_cls.get()))) return &sd::state(v).node;
  if (PyObject_TypeCheck(v, reinterpret_cast<PyTypeObject*>(list_cls.get()))) return &symbolic::sym_list::state(v).node;
  PyErr_SetString(PyExc_TypeError, "a SymDict or SymList of vorn_core._native is needed");
  return nullptr;
}

// claim_pending(node): whether an operation that changed the node's binding
// or flag holds it (running, or its change awaiting its check).
PyObject* claim_pending(PyObject*, PyObject* v) {
  symbolic::SymNode* n = module_node(v);
  return n ? PyBool_FromLong(n->claim_owner.load() != 0) : nullptr;
}

// sharing_flags(node): (whether the module node may hold a node at more
// than one place, whether a store kept the node itself as a shared value).
PyObject* sharing_flags(PyObject*, PyObject* v) {
  symbolic::SymNode* n = module_node(v);
  return n ? Py_BuildValue("(OO)", n->shares() ? Py_True : Py_False, n->was_kept_shared() ? Py_True : Py_False)
           : nullptr;
}

PyObject* int_result(int r) { return r < 0 ? nullptr : PyLong_FromLong(r); }

// markers(value): {marker: result} for the six tests that take a value.
PyObject* markers(PyObject*, PyObject* v) {
  namespace m = symbolic::markers;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  struct Row {
    const char* name;
    int (*test)(PyObject*);
  };
  static const Row rows[] = {
      {"is_primitive_type", [](PyObject* x) noexcept { return int(m::is_primitive_type(x)); }},
      {"is_symbolic", m::is_symbolic},
      {"is_inferential", m::is_inferential},
      {"is_reference_like", m::is_reference_like},
      {"is_topology_aware", m::is_topology_aware},
      {"child_enable_topo", m::child_enable_topo},
  };
  for (const Row& row : rows) {
    int r = row.test(v);
    if (r < 0) return nullptr;
    if (PyDict_SetItemString(out.get(), row.name, r ? Py_True : Py_False) < 0) return nullptr;
  }
  return out.release();
}

PyObject* needs_topo(PyObject*, PyObject* v) { return int_result(symbolic::markers::inferential_needs_topo(v)); }
PyObject* needs_parenting(PyObject*, PyObject* v) { return int_result(adopt::needs_parenting(v)); }
PyObject* strict_enable(PyObject*, PyObject* v) { return int_result(adopt::child_enable_topo(v)); }

PyObject* none_or_fail(int r) { return r < 0 ? nullptr : Py_NewRef(Py_None); }

// detach_old_child(value, storage, key, path, parent, position=-1, shares=True); a key of None
// leaves the position to name the place.
PyObject* detach(PyObject*, PyObject* args) {
  PyObject *value, *storage, *key, *path, *parent;
  Py_ssize_t position = -1;
  int shares = 1;
  if (!PyArg_ParseTuple(args, "OOOOO|np", &value, &storage, &key, &path, &parent, &position, &shares)) return nullptr;
  if (!PyDict_Check(storage) && !PyList_Check(storage)) return PyErr_Format(PyExc_TypeError, "storage: a dict or a list");
  adopt::Vacated v{storage, key == Py_None ? nullptr : key, path, parent, position, shares != 0};
  return none_or_fail(adopt::detach_old_child(value, v));
}

// assign_child_impl(key, value, tree_enabled, path, owner, parent_for_children, seen, skip_setparent, assign)
PyObject* assign_child_impl(PyObject*, PyObject* args) {
  PyObject *key, *value, *path, *owner, *parent, *seen, *assign;
  int tree, skip;
  if (!PyArg_ParseTuple(args, "OOpOOOOpO", &key, &value, &tree, &path, &owner, &parent, &seen, &skip, &assign)) {
    return nullptr;
  }
  adopt::Adopter a{tree != 0, path, owner, parent, seen == Py_None ? nullptr : seen, skip != 0,
                   assign == Py_None ? nullptr : assign};
  return adopt::assign_child_impl(key, Ref::borrow(value), a);
}

PyObject* guard_no_cycle(PyObject*, PyObject* args) {
  PyObject *owner, *value, *path;
  if (!PyArg_ParseTuple(args, "OOO", &owner, &value, &path)) return nullptr;
  return none_or_fail(adopt::guard_no_cycle(owner, value, path));
}

PyObject* unstamp(PyObject*, PyObject* args) {
  PyObject *key, *value, *path;
  if (!PyArg_ParseTuple(args, "OOO", &key, &value, &path)) return nullptr;
  return none_or_fail(adopt::unstamp_phantom_path(key, value, path));
}

PyObject* ref_or_none(int r, Ref& v) { return r < 0 ? nullptr : Py_NewRef(v ? v.get() : Py_None); }

PyObject* field_assign(PyObject*, PyObject* args) {
  PyObject *schema, *key, *own;
  if (!PyArg_ParseTuple(args, "OOO", &schema, &key, &own)) return nullptr;
  Ref out;
  int r = adopt::field_assign(schema == Py_None ? nullptr : schema, key, own == Py_None ? nullptr : own, out);
  return ref_or_none(r, out);
}

PyObject* class_field_assign(PyObject*, PyObject* args) {
  PyObject *instance, *name;
  if (!PyArg_ParseTuple(args, "OO", &instance, &name)) return nullptr;
  Ref out;
  return ref_or_none(adopt::class_field_assign(instance, name, out), out);
}

PyObject* notify(PyObject*, PyObject* args) {
  PyObject *node, *update;
  if (!PyArg_ParseTuple(args, "OO", &node, &update)) return nullptr;
  return none_or_fail(symbolic::notify_single_update(node, Ref::borrow(update)));
}

// symdict_build_wrap_node(cls, items, value_spec, allow_partial, path, parent)
PyObject* build_wrap_node(PyObject*, PyObject* args) {
  PyObject *cls, *items, *spec, *path, *parent;
  int partial;
  if (!PyArg_ParseTuple(args, "OO!OpOO", &cls, &PyDict_Type, &items, &spec, &partial, &path, &parent)) return nullptr;
  return sd::build_wrap_node(cls, items, spec, partial != 0, path, parent == Py_None ? nullptr : parent);
}

// wrap_node(cls, value, spec, allow_partial, path): the dispatcher the
// typing side reaches through its cell.
PyObject* wrap_node(PyObject*, PyObject* args) {
  PyObject *cls, *value, *spec, *path;
  int partial;
  if (!PyArg_ParseTuple(args, "OOOpO", &cls, &value, &spec, &partial, &path)) return nullptr;
  return symbolic::emit_wrap_node(cls, value, spec, partial != 0, path);
}

// wrap_node_with_parent(cls, value, spec, allow_partial, path, parent): the
// same dispatch with a parent, as the object's fill calls it.
PyObject* wrap_node_with_parent(PyObject*, PyObject* args) {
  PyObject *cls, *value, *spec, *path, *parent;
  int partial;
  if (!PyArg_ParseTuple(args, "OOOpOO", &cls, &value, &spec, &partial, &path, &parent)) return nullptr;
  Ref node;
  int r = symbolic::build_wrap_node(cls, value, spec, partial != 0, path, parent == Py_None ? nullptr : parent, node);
  return r < 0 ? nullptr : node.release();
}

// symdict_build_object_attrs(source, value_spec, allow_partial, sealed, enable_topo, root_path, verbatim,
// owner, parent, skip_parent_link)
PyObject* build_object_attrs(PyObject*, PyObject* args) {
  PyObject *source, *spec, *root, *owner, *parent;
  int partial, sealed, topo, verbatim, skip;
  if (!PyArg_ParseTuple(args, "O!OpppOpOOp", &PyDict_Type, &source, &spec, &partial, &sealed, &topo, &root,
                        &verbatim, &owner, &parent, &skip)) {
    return nullptr;
  }
  auto opt = [](PyObject* o) { return o == Py_None ? nullptr : o; };
  const symbolic::object::ObjectBridge* ob = symbolic::object::bridge();
  if (!ob) return nullptr;
  return sd::build_object_attrs(ob->dict_cls(), source, opt(spec), partial != 0, sealed != 0, topo != 0, opt(root),
                                verbatim != 0, opt(owner), opt(parent), skip != 0);
}

// formalize_field(key, field, value, seen, owner, **context): the context's
// fields by name (const_key_wrap None, True or False).
PyObject* formalize_field(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* names[] = {"key", "field", "value", "seen", "owner", "assign", "parent_for_children",
                                "enable_topo", "path", "allow_partial", "node_allow_partial", "wrap",
                                "auto_wrap", "fill_default", "const_key_wrap", nullptr};
  PyObject *key, *field, *value, *seen, *owner;
  PyObject *assign = Py_None, *parent = Py_None, *path = Py_None, *ckw = Py_None;
  int topo = 1, partial = 0, node_partial = 0, wrap = 1, auto_wrap = 1, fill = 1;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OOOOO|OOpOpppppO", const_cast<char**>(names), &key, &field,
                                   &value, &seen, &owner, &assign, &parent, &topo, &path, &partial, &node_partial,
                                   &wrap, &auto_wrap, &fill, &ckw)) {
    return nullptr;
  }
  symbolic::FormalizeContext ctx;
  auto opt = [](PyObject* o) { return Ref::borrow(o == Py_None ? nullptr : o); };
  ctx.assign = opt(assign);
  ctx.owner = owner;
  ctx.parent_for_children = opt(parent);
  ctx.enable_topo = topo != 0;
  ctx.path = opt(path);
  ctx.allow_partial = partial != 0;
  ctx.node_allow_partial = node_partial != 0;
  ctx.wrap = wrap != 0;
  ctx.auto_wrap = auto_wrap != 0;
  ctx.fill_default = fill != 0;
  ctx.const_key_wrap = ckw == Py_None ? int8_t{-1} : static_cast<int8_t>(PyObject_IsTrue(ckw));
  return symbolic::formalize_field(key, field == Py_None ? nullptr : field, value, ctx,
                                   seen == Py_None ? nullptr : seen);
}

PyObject* default_origin(PyObject*, PyObject*) {
  Ref out;
  return ref_or_none(symbolic::default_origin(out), out);
}

// fast_new_instance(cls, *args): the field-update road's `cls(*args)`.
PyObject* fast_new_instance(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs < 1) return PyErr_SetString(PyExc_TypeError, "fast_new_instance needs the class"), nullptr;
  return symbolic::fast_calls::new_instance(args[0], args + 1, static_cast<size_t>(nargs - 1));
}

// fast_notify(node, updates): the notification road's `node._notify_field_updates(updates)`.
PyObject* fast_notify(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 2) return PyErr_SetString(PyExc_TypeError, "fast_notify needs node and updates"), nullptr;
  return symbolic::fast_calls::call_method(args[0], Name::_notify_field_updates, args[1]);
}

#define VN_FASTCALL(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))
#define VN_VARARGS(fn) reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn))

PyMethodDef kFunctions[] = {
    {"symdict_set", VN_VARARGS(symdict_set), METH_VARARGS | METH_KEYWORDS, "Set a SymDict's tree switch or policy."},
    {"symdict_held", held, METH_VARARGS, "Call fn() while a hold of the SymDict's state is taken."},
    {"symbolic_markers", markers, METH_O, "The capability markers of a value."},
    {"claim_pending", claim_pending, METH_O, "Whether an operation that changed a module node's binding holds it."},
    {"sharing_flags", sharing_flags, METH_O, "A module node's (may share, kept shared) flags."},
    {"inferential_needs_topo", needs_topo, METH_O, nullptr},
    {"needs_parenting", needs_parenting, METH_O, nullptr},
    {"strict_child_enable_topo", strict_enable, METH_O, nullptr},
    {"detach_old_child", detach, METH_VARARGS, nullptr},
    {"assign_child_impl", assign_child_impl, METH_VARARGS, nullptr},
    {"guard_no_cycle", guard_no_cycle, METH_VARARGS, nullptr},
    {"unstamp_phantom_path", unstamp, METH_VARARGS, nullptr},
    {"field_assign", field_assign, METH_VARARGS, nullptr},
    {"class_field_assign", class_field_assign, METH_VARARGS, nullptr},
    {"notify_single_update", notify, METH_VARARGS, nullptr},
    {"default_origin", default_origin, METH_NOARGS, nullptr},
    {"fast_new_instance", VN_FASTCALL(fast_new_instance), METH_FASTCALL, nullptr},
    {"fast_notify", VN_FASTCALL(fast_notify), METH_FASTCALL, nullptr},
    {"symdict_build_wrap_node", build_wrap_node, METH_VARARGS, nullptr},
    {"wrap_node", wrap_node, METH_VARARGS, nullptr},
    {"wrap_node_with_parent", wrap_node_with_parent, METH_VARARGS, nullptr},
    {"symdict_build_object_attrs", build_object_attrs, METH_VARARGS, nullptr},
    {"formalize_field", VN_VARARGS(formalize_field), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_symbolic(PyObject* module) noexcept {
  if (symbolic::sym_dict::add_to(module) < 0 || symbolic::register_functions(module) < 0 ||
      symbolic::sym_list::add_to(module) < 0 || symbolic::object::register_module(module) < 0) {
    return -1;
  }
  if (flags::register_module(module) < 0) return -1;
  if (topology::register_keypath(module) < 0) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace vn::probe
