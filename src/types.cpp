#include "types.hpp"

#include <new>
#include <vector>

#include "nomem.hpp"
#include "ref.hpp"

namespace vn {

namespace {

Ref* owned_at(PyObject* self, const OwnedRef& m) noexcept {
  return reinterpret_cast<Ref*>(reinterpret_cast<char*>(self) + m.offset);
}

PyObject* get_owned(PyObject* self, void* closure) {
  auto* m = static_cast<const OwnedRef*>(closure);
  PyObject* v = owned_at(self, *m)->get();
  return Py_NewRef(v ? v : Py_None);
}

size_t count_getset(const PyGetSetDef* g) noexcept {
  size_t n = 0;
  while (g && g[n].name) ++n;
  return n;
}

// The class's getset table: its own entries, then one per owned property.
// Type objects keep pointers into the table, so it lives for the process.
PyGetSetDef* merged_getset(const ClassDef& def, const PyGetSetDef* own) {
  size_t n = count_getset(own);
  size_t extra = 0;
  for (const OwnedRef& m : def.owned) extra += m.property ? 1 : 0;
  if (extra == 0) return const_cast<PyGetSetDef*>(own);
  auto* table = new PyGetSetDef[n + extra + 1]();
  for (size_t i = 0; i < n; ++i) table[i] = own[i];
  for (const OwnedRef& m : def.owned) {
    if (!m.property) continue;
    table[n++] = PyGetSetDef{m.property, get_owned, nullptr, m.doc, const_cast<OwnedRef*>(&m)};
  }
  return table;
}

std::vector<PyType_Slot> slots_of(const ClassDef& def, destructor dealloc, traverseproc traverse,
                                  inquiry clear) {
  std::vector<PyType_Slot> slots;
  const PyGetSetDef* own_getset = nullptr;
  for (const PyType_Slot* s = def.slots; s && s->slot; ++s) {
    if (s->slot == Py_tp_getset) {
      own_getset = static_cast<const PyGetSetDef*>(s->pfunc);
    } else {
      slots.push_back(*s);
    }
  }
  slots.push_back({Py_tp_dealloc, reinterpret_cast<void*>(dealloc)});
  if (def.doc) slots.push_back({Py_tp_doc, const_cast<char*>(def.doc)});
  if (traverse) slots.push_back({Py_tp_traverse, reinterpret_cast<void*>(traverse)});
  if (clear) slots.push_back({Py_tp_clear, reinterpret_cast<void*>(clear)});
  if (PyGetSetDef* g = merged_getset(def, own_getset)) slots.push_back({Py_tp_getset, g});
  slots.push_back({0, nullptr});
  return slots;
}

}  // namespace

namespace detail {

namespace {

// Deeper nested frees than this are queued (each level costs a few frames:
// the dealloc, the owned members' release and the interpreter's decref).
constexpr int kMaxNestedFrees = 200;

struct Pending {
  PyObject* obj;
  destructor free_now;
};

struct FreeChain {
  int depth = 0;
  bool draining = false;
  std::vector<Pending> queue;
};

thread_local FreeChain t_frees;

void drain() noexcept {
  t_frees.draining = true;
  while (!t_frees.queue.empty()) {
    Pending p = t_frees.queue.back();
    t_frees.queue.pop_back();
    ++t_frees.depth;
    p.free_now(p.obj);
    --t_frees.depth;
  }
  t_frees.draining = false;
}

}  // namespace

bool defer_free(PyObject* self, destructor free_now) noexcept {
  if (t_frees.depth >= kMaxNestedFrees) {
    // A free keeps the pending exception as it found it; a queue that
    // cannot grow frees the object at once instead.
    PyObject* exc = PyErr_GetRaisedException();
    bool queued = try_push_back(t_frees.queue, Pending{self, free_now});
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
    if (queued) return true;
  }
  ++t_frees.depth;
  return false;
}

void end_free() noexcept {
  if (--t_frees.depth == 0 && !t_frees.draining) drain();
}

PyTypeObject* make_class(const ClassDef& def, destructor dealloc, traverseproc traverse,
                         inquiry clear) noexcept {
  std::vector<PyType_Slot> slots;
  if (!guarded(false, [&] {
        slots = slots_of(def, dealloc, traverse, clear);
        return true;
      })) {
    return nullptr;
  }
  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE;
  if (def.subclassable) flags |= Py_TPFLAGS_BASETYPE;
  if (def.gc) flags |= Py_TPFLAGS_HAVE_GC;
  PyType_Spec spec{def.name, static_cast<int>(def.basicsize), static_cast<int>(def.itemsize), flags,
                   slots.data()};
  PyObject* base = nullptr;
  if (def.base && !(base = reinterpret_cast<PyObject*>(def.base()))) return nullptr;
  Ref t = Ref::steal(PyType_FromSpecWithBases(&spec, base));
  if (!t) return nullptr;
  auto* type = reinterpret_cast<PyTypeObject*>(t.get());
  if (def.init_class && def.init_class(type) < 0) return nullptr;
  return reinterpret_cast<PyTypeObject*>(t.release());
}

void release_owned(const ClassDef& def, PyObject* self) noexcept {
  for (const OwnedRef& m : def.owned) owned_at(self, m)->reset();
}

int visit_owned(const ClassDef& def, PyObject* self, visitproc visit, void* arg) noexcept {
  for (const OwnedRef& m : def.owned) Py_VISIT(owned_at(self, m)->get());
  return 0;
}

}  // namespace detail

int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept {
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

}  // namespace vn
