// Classes made at run time from a description, and their dealloc, traverse
// and clear.
#include "runtime_class.hpp"

#include <climits>
#include <optional>

#include "class_slots.hpp"
#include "errors.hpp"
#include "ref.hpp"
#include "types.hpp"

namespace vn {

namespace {

constexpr const char* kBadCells = "a run-time class has a non-negative cell count and its weak-reference cell among them";

void dealloc(PyObject* self);

bool is_runtime(PyTypeObject* t) noexcept { return t->tp_dealloc == dealloc; }

// The nearest run-time class among `t` and its bases.
PyTypeObject* runtime_layer(PyTypeObject* t) noexcept {
  while (!is_runtime(t)) t = t->tp_base;
  return t;
}

// The first base under a chain of run-time classes.
PyTypeObject* under_runtime(PyTypeObject* t) noexcept {
  while (is_runtime(t)) t = t->tp_base;
  return t;
}

// Every run-time class keeps, as its token, what lies under its chain of
// run-time classes (an interned record: no class frees it).
const detail::Below& below_of_layer(PyTypeObject* layer) noexcept {
  return *static_cast<const detail::Below*>(reinterpret_cast<PyHeapTypeObject*>(layer)->ht_token);
}

// The cells of the run-time classes from `layer` down, without the weak-
// reference list head.
struct Cells {
  PyObject** begin;
  PyObject** end;
  PyObject** weaklist;
};

Cells cells_of(PyObject* self, PyTypeObject* layer) noexcept {
  char* base = reinterpret_cast<char*>(self);
  Py_ssize_t wl = layer->tp_weaklistoffset;
  return {reinterpret_cast<PyObject**>(base + under_runtime(layer)->tp_basicsize),
          reinterpret_cast<PyObject**>(base + layer->tp_basicsize),
          wl > 0 ? reinterpret_cast<PyObject**>(base + wl) : nullptr};
}

void clear_cells(const Cells& c) noexcept {
  for (PyObject** p = c.begin; p != c.end; ++p) {
    if (p != c.weaklist) Py_CLEAR(*p);
  }
}

void free_now(PyObject* self) {
  PyTypeObject* layer = runtime_layer(Py_TYPE(self));
  if (PyType_IS_GC(Py_TYPE(self))) PyObject_GC_UnTrack(self);
  if (layer->tp_weaklistoffset > 0) PyObject_ClearWeakRefs(self);
  clear_cells(cells_of(self, layer));
  detail::free_below(self, below_of_layer(layer));
}

void dealloc(PyObject* self) { detail::dealloc_with<free_now, dealloc>(self, nullptr); }

int traverse(PyObject* self, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(self));
  PyTypeObject* layer = runtime_layer(Py_TYPE(self));
  Cells c = cells_of(self, layer);
  for (PyObject** p = c.begin; p != c.end; ++p) {
    if (p != c.weaklist) Py_VISIT(*p);
  }
  return detail::traverse_below(self, below_of_layer(layer), visit, arg);
}

int clear(PyObject* self) {
  PyTypeObject* layer = runtime_layer(Py_TYPE(self));
  clear_cells(cells_of(self, layer));
  detail::clear_below(self, below_of_layer(layer));
  return 0;
}

}  // namespace

PyObject* make_runtime_class(const RuntimeClassDesc& desc) noexcept {
  PyTypeObject* base = desc.base ? desc.base : &PyBaseObject_Type;
  const detail::Below* below = is_runtime(base) ? &below_of_layer(base) : detail::interned_below(base);
  if (!below) return nullptr;
  constexpr auto kCell = static_cast<Py_ssize_t>(sizeof(PyObject*));
  Py_ssize_t start = base->tp_basicsize;
  if (desc.cells < 0 || desc.cells > (INT_MAX - start) / kCell || desc.weaklist_cell >= desc.cells) {
    return internal_error(kBadCells);
  }
  // The interpreter copies the member table into the class.
  PyMemberDef members[2] = {};
  if (desc.weaklist_cell >= 0) {
    members[0] = {"__weaklistoffset__", Py_T_PYSSIZET, start + kCell * desc.weaklist_cell, Py_READONLY, nullptr};
  }
  bool collected = desc.gc || PyType_IS_GC(base);
  detail::FactorySlots factory{.dealloc = dealloc,
                               .traverse = collected ? traverse : nullptr,
                               .clear = collected ? clear : nullptr,
                               .doc = desc.doc,
                               .token = const_cast<detail::Below*>(below),
                               .members = members};
  std::optional<detail::ClassSlots> slots = detail::ClassSlots::assemble(desc.slots, factory);
  if (!slots) return nullptr;
  unsigned flags = Py_TPFLAGS_DEFAULT;
  if (desc.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (collected) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{desc.name, static_cast<int>(start + kCell * desc.cells), 0, flags, slots->data()};
  PyObject* type = PyType_FromSpecWithBases(&spec, reinterpret_cast<PyObject*>(base));
  if (type) slots->keep();
  return type;
}

std::span<PyObject*> runtime_cells(PyObject* self) noexcept {
  PyTypeObject* layer = runtime_layer(Py_TYPE(self));
  Cells c = cells_of(self, layer);
  return {c.begin, c.end};
}

}  // namespace vn
