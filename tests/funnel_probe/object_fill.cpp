// The object's construct metadata and compiled fill, driven over the
// module's own spec classes: the facts the metadata holds, and one fast
// fill of a keyword dict through the compiled plan.
#include <Python.h>

#include "ref.hpp"
#include "symbolic/object/ctor_meta.hpp"
#include "symbolic/object/mod.hpp"
#include "symbolic/object/sym_object.hpp"

namespace vn::funnel_probe {

namespace {

namespace cm = symbolic::object::ctor_meta;
using symbolic::object::CompiledField;
using symbolic::object::CtorMeta;
using symbolic::object::CtorMetaPtr;

// The result is borrowed; callers pass it to an "O" format, which adds its own reference.
PyObject* or_none(const Ref& r) { return r ? r.get() : Py_None; }

// None for a class without a compiled plan, else one row per field. The second item tells a field
// without a default (False, None) from one whose default is None (True, None).
PyObject* plan_of(const CtorMeta& m) {
  if (!m.compiled) Py_RETURN_NONE;
  Ref out = Ref::steal(PyList_New(0));
  for (const CompiledField& f : *m.compiled) {
    Ref row = Ref::steal(out ? Py_BuildValue("(OOOO)", f.name.get(), f.default_value ? Py_True : Py_False,
                                             or_none(f.default_value), f.default_needs_container_fill ? Py_True
                                                                                                      : Py_False)
                             : nullptr);
    // A null row also stands for a failed list, since Py_BuildValue is skipped when out is empty.
    if (!row || PyList_Append(out.get(), row.get()) < 0) return nullptr;
  }
  return out.release();
}

// ctor_meta_facts(cls): the class's metadata (fetched or built and cached) as a dict.
PyObject* facts(PyObject*, PyObject* cls) {
  // Needed before the cast to PyTypeObject*; METH_O accepts an object of whatever type.
  if (!PyType_Check(cls)) return PyErr_Format(PyExc_TypeError, "a class is needed");
  CtorMetaPtr m = cm::of(reinterpret_cast<PyTypeObject*>(cls));
  if (!m) return nullptr;
  Ref plan = Ref::steal(plan_of(*m));
  if (!plan) return nullptr;
  auto b = [](bool v) { return v ? Py_True : Py_False; };
  // Py_BuildValue is variadic, so format and arguments have to be kept in step by hand: a new fact
  // needs one more "sO" together with its key and value. The values are borrowed, and "O" adds the
  // dict's references.
  return Py_BuildValue(
      "{sOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsOsO}", "plan", plan.get(), "topo", b(m->topo), "topo_truth",
      b(m->topo_truth), "attr_write", b(m->attr_write), "frozen", b(m->frozen), "parent_hook",
      b(m->parent_change_overridden), "children_repath", b(m->children_repath_overridden), "path_hook",
      b(m->path_change_overridden), "post_init", b(m->post_init_overridden), "bound", b(m->bound_overridden),
      "ready_runs", b(m->ready_runs), "preinit", b(m->preinit_overridden), "validate", b(m->validate_overridden),
      "has_attrs_builder", b(m->has_attrs_builder), "has_non_symbolic_fields", b(m->has_non_symbolic_fields),
      "needs_cooperative_init", b(m->needs_cooperative_init), "native_node_setters", b(m->native_node_setters),
      "default_missing_test", b(m->default_missing_test), "default_pure_symbolic_test",
      b(m->default_pure_symbolic_test), "init_field_names", or_none(m->init_field_names), "non_symbolic_names",
      or_none(m->non_symbolic_names), "alias_keywords", or_none(m->alias_keywords), "write_meta",
      or_none(m->write_meta), "schema", or_none(m->schema), "init_schema", or_none(m->init_schema));
}

// compiled_fill(cls, kwargs, topo, root_path, owner, allow_partial):
// (dict, skip_adoption, all_scalar), or None when a field declined.
PyObject* fill(PyObject*, PyObject* args) {
  PyObject *cls, *kwargs, *root, *owner;
  int topo, partial;
  // "O!" rejects a cls that is not a class and a kwargs that is not a dict, which the cast and the
  // dict lookups below rely on.
  if (!PyArg_ParseTuple(args, "O!O!pOOp", &PyType_Type, &cls, &PyDict_Type, &kwargs, &topo, &root, &owner,
                        &partial)) {
    return nullptr;
  }
  CtorMetaPtr m = cm::of(reinterpret_cast<PyTypeObject*>(cls));
  if (!m) return nullptr;
  // The same None as for a declined field, so the result alone does not tell the two apart.
  if (!m->compiled) Py_RETURN_NONE;
  Ref out = Ref::steal(PyDict_New());
  if (!out) return nullptr;
  PyObject* root_path = root == Py_None ? nullptr : root;
  typing::funnel::FunnelContext fctx;
  fctx.root_path = root_path;
  // The context borrows fctx and the dict in out, so both are declared before it and outlive it.
  // skip_adoption and all_scalar are read back from it after the loop.
  cm::FillContext ctx{&fctx, out.get(), topo != 0, root_path, owner, partial != 0};
  for (const CompiledField& f : *m->compiled) {
    // A null result without an exception means the keyword is absent: the field is skipped and its
    // default is not filled in here. Keywords that match no field of the plan are never looked at.
    PyObject* v = PyDict_GetItemWithError(kwargs, f.name.get());
    if (!v) {
      if (PyErr_Occurred()) return nullptr;
      continue;
    }
    // One decline abandons the whole fill. With fields a and b, if a is served and b declines, the
    // dict already holding a is dropped and the caller gets None. Whatever is neither served nor
    // declined counts as an error.
    switch (cm::try_compiled_fill(f, v, ctx)) {
      case cm::Fill::Served: break;
      case cm::Fill::Declined: Py_RETURN_NONE;
      default: return nullptr;
    }
  }
  return Py_BuildValue("(OOO)", out.get(), ctx.skip_adoption ? Py_True : Py_False,
                       ctx.all_scalar ? Py_True : Py_False);
}

// object_base(): this copy's own SymObject class.
PyObject* object_base(PyObject*, PyObject*) {
  return Py_XNewRef(reinterpret_cast<PyObject*>(symbolic::object::sym_object::type()));
}

PyMethodDef kMethods[] = {
    {"object_base", object_base, METH_NOARGS, nullptr},
    {"ctor_meta_facts", facts, METH_O, nullptr},
    {"compiled_fill", fill, METH_VARARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_object_fill(PyObject* module) noexcept {
  // Static because the function objects made by PyModule_AddFunctions keep pointers to their
  // PyMethodDef entries; a local array would leave them dangling after the return.
  static PyMethodDef bridge[] = {symbolic::object::ObjectBridgeCell::method_def(), {nullptr, nullptr, 0, nullptr}};
  if (PyModule_AddFunctions(module, bridge) < 0) return -1;
  return PyModule_AddFunctions(module, kMethods);
}

}  // namespace vn::funnel_probe
