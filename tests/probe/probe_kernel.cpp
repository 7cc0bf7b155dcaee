// Test-only surface of the record kernel and the object bridge: the probe
// copy's own kernel functions and object bridge, the native cell
// operations that have no module function, the shared object operations,
// and initialiser and read slots built from the kernel's trampolines.
#include <Python.h>

#include <new>
#include <stdexcept>

#include "kernel/record/cells.hpp"
#include "kernel/record/type_registry.hpp"
#include "kernel/tp_slots.hpp"
#include "ref.hpp"
#include "registry.hpp"
#include "symbolic/object/mod.hpp"

namespace vn::probe {

namespace {

namespace cells = kernel::record::cells;
namespace obj = symbolic::object;

// Maps the C convention of the kernel calls to Python: negative means an exception is already set
// and must go on as null, 0 becomes False and a positive result True.
PyObject* bool_or_error(int r) { return r < 0 ? nullptr : PyBool_FromLong(r); }

PyObject* read_slot(PyObject*, PyObject* args) {
  PyObject *inst, *name;
  if (!PyArg_ParseTuple(args, "OO", &inst, &name)) return nullptr;
  return cells::read_record_slot(inst, name);
}

PyObject* read_slots(PyObject*, PyObject* args) {
  PyObject *inst, *names;
  if (!PyArg_ParseTuple(args, "OO!", &inst, &PyList_Type, &names)) return nullptr;
  return cells::read_record_slots(inst, names);
}

// The "O!" checks reject a non-list or a non-dict with TypeError before the kernel is called, so
// `names` is a list and `values` a dict by the time they reach it.
PyObject* write_slots(PyObject*, PyObject* args) {
  PyObject *inst, *names, *values;
  if (!PyArg_ParseTuple(args, "OO!O!", &inst, &PyList_Type, &names, &PyDict_Type, &values)) return nullptr;
  if (cells::write_record_slots(inst, names, values) < 0) return nullptr;
  Py_RETURN_NONE;
}

PyObject* field_written(PyObject*, PyObject* args) {
  PyObject *inst, *name;
  if (!PyArg_ParseTuple(args, "OO", &inst, &name)) return nullptr;
  return bool_or_error(cells::record_field_written(inst, name));
}

PyObject* set_view_if_absent(PyObject*, PyObject* args) {
  PyObject *inst, *view;
  if (!PyArg_ParseTuple(args, "OO", &inst, &view)) return nullptr;
  return cells::set_view_if_absent(inst, view);
}

// "p" accepts an object of any type and takes its truth value. `op` points into the str held by
// `args`, so it is valid only while this call runs.
PyObject* require_topo(PyObject*, PyObject* args) {
  PyObject* node;
  int enabled;
  const char* op;
  if (!PyArg_ParseTuple(args, "Ops", &node, &enabled, &op)) return nullptr;
  if (obj::require_topo(node, enabled, op) < 0) return nullptr;
  Py_RETURN_NONE;
}

// defer_positional(self, args or None, kwargs or None, label): False when
// nothing was deferred.
PyObject* defer_positional(PyObject*, PyObject* args) {
  PyObject *self, *pos, *kw;
  const char* label;
  if (!PyArg_ParseTuple(args, "OOOs", &self, &pos, &kw, &label)) return nullptr;
  // A C initialiser gets null, not None, when there are no positional or keyword arguments, so
  // None stands for that case here. An empty tuple or dict is passed on as it is.
  PyObject* a = pos == Py_None ? nullptr : pos;
  PyObject* k = kw == Py_None ? nullptr : kw;
  if (obj::defer_positional_to_python_init(self, a, k, label) < 0) return nullptr;
  Py_RETURN_FALSE;
}

// pop_kw(kwargs, key): (found, value).
PyObject* pop_kw(PyObject*, PyObject* args) {
  PyObject *kwargs, *key;
  if (!PyArg_ParseTuple(args, "O!O", &PyDict_Type, &kwargs, &key)) return nullptr;
  Ref value;
  // Three outcomes: negative is an error, 0 gives (False, None), positive gives True with the
  // value. "O" in Py_BuildValue takes references of its own, so `value` can drop its reference on
  // return.
  int r = obj::pop_kw(kwargs, key, value);
  if (r < 0) return nullptr;
  return Py_BuildValue("(OO)", r ? Py_True : Py_False, value ? value.get() : Py_None);
}

PyObject* refuse_inferential(PyObject*, PyObject* args) {
  PyObject *inst, *key, *value;
  if (!PyArg_ParseTuple(args, "OOO", &inst, &key, &value)) return nullptr;
  if (obj::refuse_tree_walking_inferential(inst, key, value) < 0) return nullptr;
  Py_RETURN_NONE;
}

// An initialiser body as a record construction would run it, without the
// validation: positional arguments deferred, keywords written raw into
// the cells of the same names.
int fill_body(PyObject* self, PyObject* args, PyObject* kwargs) {
  // Positional arguments go first, and an error there stops the call before any cell is written.
  // Without keywords `kwargs` is null and must not reach PyDict_Keys. Otherwise the key list
  // serves as the slot names and the dict as their values: a=1, b=2 writes the slots "a" and "b".
  if (obj::defer_positional_to_python_init(self, args, kwargs, "probe tp_init") < 0) return -1;
  if (!kwargs) return 0;
  Ref names = Ref::steal(PyDict_Keys(kwargs));
  return names ? cells::write_record_slots(self, names.get(), kwargs) : -1;
}

// This body and the next two leave by a C++ exception with no Python error set. They are installed
// only inside a trampoline, since the interpreter's C frames cannot handle a C++ exception.
int panicking_init_body(PyObject*, PyObject*, PyObject*) { throw std::logic_error("broken invariant"); }
int exhausted_init_body(PyObject*, PyObject*, PyObject*) { throw std::bad_alloc(); }
PyObject* panicking_read_body(PyObject*, PyObject*) { throw Panic{}; }
// The ordinary failure, for contrast with the throwing bodies: a Python error is set and -1
// returned, with no C++ exception involved.
int failing_init_body(PyObject*, PyObject*, PyObject*) {
  PyErr_SetString(PyExc_LookupError, "body failed");
  return -1;
}

// The type check has to come first, because the cast and the registry lookup make sense only for a
// type object. A class without an entry in this kernel's registry is refused too. The result is
// the caller's own pointer, with no new reference.
PyTypeObject* record_class(PyObject* cls) {
  if (!PyType_Check(cls) || !kernel::record::info_of(reinterpret_cast<PyTypeObject*>(cls))) {
    PyErr_SetString(PyExc_TypeError, "a record class of the probe's kernel is needed");
    return nullptr;
  }
  return reinterpret_cast<PyTypeObject*>(cls);
}

// The slot function is a template argument, so each instantiation is a complete METH_O function
// and the method table needs no extra data to say which trampoline to install.
template <initproc Init>
PyObject* install_init(PyObject*, PyObject* cls) {
  PyTypeObject* t = record_class(cls);
  if (!t) return nullptr;
  // Only the C slot changes, not the class dict: calling the class now runs Init, while looking up
  // `__init__` on it still finds what was there before.
  t->tp_init = Init;
  Py_RETURN_NONE;
}

template <getattrofunc Read>
PyObject* install_read(PyObject*, PyObject* cls) {
  PyTypeObject* t = record_class(cls);
  if (!t) return nullptr;
  // From here on attribute reads on instances of the class go through Read, until the slot is set
  // again.
  t->tp_getattro = Read;
  Py_RETURN_NONE;
}

PyMethodDef kMethods[] = {
    {"record_read_slot", read_slot, METH_VARARGS, nullptr},
    {"record_read_slots", read_slots, METH_VARARGS, nullptr},
    {"record_write_slots", write_slots, METH_VARARGS, nullptr},
    {"record_field_written", field_written, METH_VARARGS, nullptr},
    {"record_set_view_if_absent", set_view_if_absent, METH_VARARGS, nullptr},
    {"object_require_topo", require_topo, METH_VARARGS, nullptr},
    {"object_defer_positional", defer_positional, METH_VARARGS, nullptr},
    {"object_pop_kw", pop_kw, METH_VARARGS, nullptr},
    {"object_refuse_inferential", refuse_inferential, METH_VARARGS, nullptr},
    {"install_fill_init", install_init<kernel::tp_slots::init_trampoline<fill_body>>, METH_O, nullptr},
    {"install_panicking_init", install_init<kernel::tp_slots::init_trampoline<panicking_init_body>>, METH_O,
     nullptr},
    {"install_exhausted_init", install_init<kernel::tp_slots::init_trampoline<exhausted_init_body>>, METH_O,
     nullptr},
    {"install_failing_init", install_init<kernel::tp_slots::init_trampoline<failing_init_body>>, METH_O, nullptr},
    {"install_panicking_read", install_read<kernel::tp_slots::getattro_trampoline<panicking_read_body>>, METH_O,
     nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// The probe's kernel functions and object bridge installer, then the probes.
int register_probe_kernel(PyObject* module) noexcept {
  // Static because the function objects built from a PyMethodDef keep a pointer to it rather than
  // a copy, so the array must outlive this call.
  static PyMethodDef bridge[] = {obj::ObjectBridgeCell::method_def(), {nullptr, nullptr, 0, nullptr}};
  // The first failure ends the chain and returns -1, so the probes are added only once the kernel
  // functions and the bridge are in the module.
  if (register_kernel(module) < 0 || PyModule_AddFunctions(module, bridge) < 0) return -1;
  return PyModule_AddFunctions(module, kMethods);
}

}  // namespace vn::probe
