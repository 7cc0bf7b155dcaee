// Test-only classes of the probe module over built-in bases and made at run
// time: `DictProbe` over dict and `ListProbe` over list (an owned tag and C++
// state holding references), and `make_runtime_probe`, which makes a class
// from a description, with methods reading and writing its cells.
#include <Python.h>

#include <utility>
#include <vector>

#include "nomem.hpp"
#include "ref.hpp"
#include "runtime_class.hpp"
#include "types.hpp"

namespace vn::probe {

namespace {

// Counts the live C++ states: each probe instance holds one, constructed on
// allocation and destroyed on free by the factory.
Py_ssize_t g_live_states = 0;
struct Tally {
  Tally() noexcept { ++g_live_states; }
  ~Tally() { --g_live_states; }
  // A default copy would skip the counting constructor yet still count down when destroyed,
  // leaving the total too low.
  Tally(const Tally&) = delete;
  Tally& operator=(const Tally&) = delete;
};

// The part a probe adds after its built-in base's own struct.
template <class Builtin>
struct Over {
  // Must stay the first member: the interpreter treats the object as a plain dict or list at the
  // same address, and cast() relies on that too.
  Builtin base;
  // Described in kOwned, unlike `kept`, so the traverse and clear functions below leave it out.
  Ref tag;
  std::vector<Ref> kept;  // references the collector sees through traverse_extra
  Tally tally;

  static Over* cast(PyObject* o) noexcept { return reinterpret_cast<Over*>(o); }
};

// Py_VISIT skips null and returns from this function at once when the visitor gives a nonzero
// result. Without this visit, a cycle running through `kept` would be invisible to the collector.
template <class Builtin>
int traverse_kept(PyObject* self, visitproc visit, void* arg) {
  for (const Ref& r : Over<Builtin>::cast(self)->kept) Py_VISIT(r.get());
  return 0;
}

// The references leave the object before they are released.
template <class Builtin>
void clear_kept(PyObject* self) {
  // Releasing a reference can run Python code that reaches this object again. It then finds `kept`
  // already empty, as the old references die with the local vector at the end of the function.
  std::vector<Ref> gone = std::move(Over<Builtin>::cast(self)->kept);
}

template <class Builtin>
PyObject* keep(PyObject* self, PyObject* value) {
  // Running out of memory comes back as false, not as a C++ exception, and ends the call with
  // null.
  if (!try_push_back(Over<Builtin>::cast(self)->kept, Ref::borrow(value))) return nullptr;
  Py_RETURN_NONE;
}

// Replaces the tag held before. None is stored like any other object and does not unset the tag.
template <class Builtin>
PyObject* set_tag(PyObject* self, PyObject* value) {
  Over<Builtin>::cast(self)->tag = Ref::borrow(value);
  Py_RETURN_NONE;
}

// Builds a new tuple on each access, so a later keep() does not change one already handed out.
template <class Builtin>
PyObject* kept(PyObject* self, void*) {
  const std::vector<Ref>& k = Over<Builtin>::cast(self)->kept;
  PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(k.size()));
  // The test of `t` skips the loop when the tuple could not be made, and the null is then returned
  // as the error.
  for (size_t i = 0; t && i < k.size(); ++i) PyTuple_SET_ITEM(t, i, k[i].new_ref());
  return t;
}

// One pair of tables per built-in base, since the functions in them are instantiated for its
// layout. They are static because the type keeps pointing to its rows.
template <class Builtin>
struct Surface {
  static inline PyMethodDef methods[] = {
      {"keep", keep<Builtin>, METH_O, "keep($self, value, /)\n--\n\nKeep a reference in the C++ state."},
      {"set_tag", set_tag<Builtin>, METH_O, "set_tag($self, value, /)\n--\n\nSet the owned tag."},
      {nullptr, nullptr, 0, nullptr},
  };
  static inline PyGetSetDef getset[] = {
      {"kept", kept<Builtin>, nullptr, "The references kept in the C++ state.", nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
};

template <class Builtin>
const OwnedRef kOwned[] = {{VN_OWNED(Over<Builtin>, tag), "tag", "The owned tag."}};

// Ignores its arguments: the built-in's __init__ takes them.
template <class Class>
PyObject* probe_new(PyTypeObject* type, PyObject*, PyObject*) {
  // Allocates for the type that was asked for, so a Python subclass gets an instance of itself.
  return Class::alloc(type);
}

PyTypeObject* dict_base() noexcept { return &PyDict_Type; }
PyTypeObject* list_base() noexcept { return &PyList_Type; }

// Declared ahead because of a circle: the class types take these definitions as template
// arguments, while the definitions' slots need probe_new of those same class types.
extern const ClassDef kDictProbe;
extern const ClassDef kListProbe;
using DictProbe = NativeClass<kDictProbe, &Over<PyDictObject>::kept, &Over<PyDictObject>::tally>;
using ListProbe = NativeClass<kListProbe, &Over<PyListObject>::kept, &Over<PyListObject>::tally>;

template <class Builtin, class Class>
const PyType_Slot kSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(probe_new<Class>)},
    {Py_tp_methods, Surface<Builtin>::methods},
    {Py_tp_getset, Surface<Builtin>::getset},
    {0, nullptr},
};

// basicsize covers the dict's own struct plus the added members. The traverse and clear hooks
// belong together: the first shows `kept` to the collector, the second lets it break cycles
// through it.
const ClassDef kDictProbe{
    .name = "_vorn_probe.DictProbe",
    .doc = "DictProbe(*args, **kwargs)\n--\n\nA dict with an owned tag and C++ state.",
    .basicsize = sizeof(Over<PyDictObject>),
    .subclassable = true,
    .gc = true,
    .owned = kOwned<PyDictObject>,
    .slots = kSlots<PyDictObject, DictProbe>,
    .base = dict_base,
    .traverse_extra = traverse_kept<PyDictObject>,
    .clear_extra = clear_kept<PyDictObject>,
};

const ClassDef kListProbe{
    .name = "_vorn_probe.ListProbe",
    .doc = "ListProbe(*args, **kwargs)\n--\n\nA list with an owned tag and C++ state.",
    .basicsize = sizeof(Over<PyListObject>),
    .subclassable = true,
    // Collected because its base is.
    .owned = kOwned<PyListObject>,
    .slots = kSlots<PyListObject, ListProbe>,
    .base = list_base,
    .traverse_extra = traverse_kept<PyListObject>,
    .clear_extra = clear_kept<PyListObject>,
};

// Run-time classes: cell(i) and set_cell(i, value) over runtime_cells.

PyObject** cell_at(PyObject* self, PyObject* index) {
  // Shared lookup of cell and set_cell. It returns the address of the cell, not its value, so that
  // the caller can replace the content; null means an exception is set.
  Py_ssize_t i = PyLong_AsSsize_t(index);
  if (i == -1 && PyErr_Occurred()) return nullptr;
  std::span<PyObject*> cells = runtime_cells(self);
  // Negative indexes do not count from the end: with 3 cells, 0 to 2 are accepted, while 3 and -1
  // raise IndexError.
  if (i < 0 || static_cast<size_t>(i) >= cells.size()) {
    PyErr_SetString(PyExc_IndexError, "no such cell");
    return nullptr;
  }
  return &cells[static_cast<size_t>(i)];
}

PyObject* cell(PyObject* self, PyObject* index) {
  PyObject** c = cell_at(self, index);
  if (!c) return nullptr;
  // An unset cell is a null pointer, which must not reach Python, so None stands for it.
  return Py_NewRef(*c ? *c : Py_None);
}

PyObject* set_cell(PyObject* self, PyObject* const* args, Py_ssize_t n) {
  // METH_FASTCALL passes a bare array and leaves the count to the function, so this check must
  // come before args[0] and args[1] are read.
  if (n != 2) {
    PyErr_SetString(PyExc_TypeError, "set_cell(index, value)");
    return nullptr;
  }
  PyObject** c = cell_at(self, args[0]);
  if (!c) return nullptr;
  // None is stored as null, so a cell cannot hold None itself. Py_XSETREF writes the new value
  // before it releases the old one, because the release can run code that reads this cell.
  Py_XSETREF(*c, args[1] == Py_None ? nullptr : Py_NewRef(args[1]));
  Py_RETURN_NONE;
}

PyObject* cell_count(PyObject* self, PyObject*) { return PyLong_FromSize_t(runtime_cells(self).size()); }

PyMethodDef kRuntimeMethods[] = {
    {"cell", cell, METH_O, "The value of cell i (None when unset)."},
    {"set_cell", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(set_cell)), METH_FASTCALL,
     "Set cell i (None unsets it)."},
    {"cell_count", cell_count, METH_NOARGS, "The number of cells."},
    {nullptr, nullptr, 0, nullptr},
};

const PyType_Slot kRuntimeSlots[] = {
    {Py_tp_methods, kRuntimeMethods},
    {0, nullptr},
};

// make_runtime_probe(name, cells, base=None, weaklist_cell=-1, gc=True, subclassable=True)
PyObject* make_runtime_probe(PyObject*, PyObject* args, PyObject* kwargs) {
  // The order must match both the format string and the list of target variables below, as the
  // parser pairs them by position.
  static const char* names[] = {"name", "cells", "base", "weaklist_cell", "gc", "subclassable", nullptr};
  const char* name;
  Py_ssize_t cells;
  PyObject* base = Py_None;
  Py_ssize_t weaklist_cell = -1;
  int gc = 1;
  int subclassable = 1;
  // Everything after the bar is optional, and a variable whose argument is missing keeps the
  // default set above.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "sn|Onpp", const_cast<char**>(names), &name, &cells, &base,
                                   &weaklist_cell, &gc, &subclassable)) {
    return nullptr;
  }
  // Checked before the cast to PyTypeObject* below, which would accept any object.
  if (base != Py_None && !PyType_Check(base)) {
    PyErr_SetString(PyExc_TypeError, "base must be a class or None");
    return nullptr;
  }
  // The name points into the buffer of the str argument and is valid only as long as that str
  // lives. A base of None becomes null.
  RuntimeClassDesc desc{.name = name,
                        .doc = "A probe class made at run time.",
                        .base = base == Py_None ? nullptr : reinterpret_cast<PyTypeObject*>(base),
                        .cells = cells,
                        .weaklist_cell = weaklist_cell,
                        .subclassable = subclassable != 0,
                        .gc = gc != 0,
                        .slots = kRuntimeSlots};
  return make_runtime_class(desc);
}

// One total for dict and list probes together; classes from make_runtime_probe have no Tally and
// do not count.
PyObject* live_states(PyObject*, PyObject*) { return PyLong_FromSsize_t(g_live_states); }

PyMethodDef kFunctions[] = {
    {"make_runtime_probe", reinterpret_cast<PyCFunction>(reinterpret_cast<void*>(make_runtime_probe)),
     METH_VARARGS | METH_KEYWORDS, "A class made at run time from a description."},
    {"live_probe_states", live_states, METH_NOARGS, "The number of live C++ states of the probes over built-ins."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

// Stops at the first class that cannot be added. The functions come last, and their table must be
// static since the function objects keep pointing to its rows.
int register_probe_bases(PyObject* module) noexcept {
  if (DictProbe::add_to(module) < 0 || ListProbe::add_to(module) < 0) return -1;
  return PyModule_AddFunctions(module, kFunctions);
}

}  // namespace vn::probe
