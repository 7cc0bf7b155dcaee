// Probe functions for the symbolic object: the inline field dict that the
// construction will set, a hold taken around a call, and the native reads
// other units make (the native parent, the fast slot read).
#include <Python.h>

#include <utility>

#include "hold.hpp"
#include "kernel/tp_slots.hpp"
#include "ref.hpp"
#include "symbolic/node_kinds.hpp"
#include "symbolic/object/slot_bodies.hpp"
#include "symbolic/object/sym_object.hpp"

namespace vn::probe {

namespace {

namespace so = symbolic::object::sym_object;

bool need_object(PyObject* o) {
  if (so::check(o)) return true;
  PyErr_SetString(PyExc_TypeError, "a SymObject of the probe module is needed");
  return false;
}

// object_set_fields(obj, fields, path=None): stores the inline dict (None
// makes the object blank) and, when given, the path.
PyObject* set_fields(PyObject*, PyObject* args) {
  PyObject *obj, *fields, *path = nullptr;
  if (!PyArg_ParseTuple(args, "OO|O", &obj, &fields, &path) || !need_object(obj)) return nullptr;
  Ref old_fields, old_path;
  {
    ExclusiveHold h(so::hold_of(obj), HoldPolicy::Receiver);
    if (!h) return nullptr;
    symbolic::object::SymObjectObject* o = so::as_object(obj);
    old_fields = std::exchange(o->fields, Ref::borrow(fields == Py_None ? nullptr : fields));
    if (path) old_path = std::exchange(o->node.topo_path, Ref::borrow(path == Py_None ? nullptr : path));
  }
  Py_RETURN_NONE;
}

// object_held(obj, exclusive, fn): fn() while a hold of the object is taken.
PyObject* held(PyObject*, PyObject* args) {
  PyObject* obj;
  int exclusive;
  PyObject* fn;
  if (!PyArg_ParseTuple(args, "OpO", &obj, &exclusive, &fn) || !need_object(obj)) return nullptr;
  Hold h(so::hold_of(obj), exclusive ? HoldMode::Exclusive : HoldMode::Shared, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return PyObject_CallNoArgs(fn);
}

// object_native_parent(value): (True, parent) for a SymObject, (False, None) otherwise.
PyObject* native_parent(PyObject*, PyObject* value) {
  Ref parent;
  int r = symbolic::object_native_parent(value, parent);
  if (r < 0) return nullptr;
  return Py_BuildValue("(OO)", r ? Py_True : Py_False, parent ? parent.get() : Py_None);
}

// object_clear(obj): runs the type's collector clear on the object.
PyObject* clear(PyObject*, PyObject* obj) {
  if (!need_object(obj)) return nullptr;
  Py_TYPE(obj)->tp_clear(obj);
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"object_clear", clear, METH_O, nullptr},
    {"object_set_fields", set_fields, METH_VARARGS, nullptr},
    {"object_held", held, METH_VARARGS, nullptr},
    {"object_native_parent", native_parent, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

int register_probe_object(PyObject* module) noexcept { return PyModule_AddFunctions(module, kMethods); }

}  // namespace vn::probe
