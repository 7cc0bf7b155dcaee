// What the symbolic container classes share as classes: their part in
// cyclic garbage collection (the node's references, the bound spec and the
// change callback), the state of a fresh wrap node, and the method table
// merged from their units' tables.
#pragma once
#include <Python.h>

#include <initializer_list>
#include <span>
#include <utility>
#include <vector>

#include "../hold.hpp"
#include "../nomem.hpp"
#include "bridge.hpp"
#include "node.hpp"

namespace vn::symbolic {

// `S` has `node`, `value_spec` and `onchange_callback`.
template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*)>
struct ContainerGc {
  // Reports the references; nothing while another operation writes the state.
  static int traverse(PyObject* self, visitproc visit, void* arg) {
    if (HoldOf(self).is_exclusive()) return 0;
    const S& s = StateOf(self);
    if (int r = s.node.traverse(visit, arg)) return r;
    Py_VISIT(s.value_spec.get());
    Py_VISIT(s.onchange_callback.get());
    return 0;
  }
  // Drops them; the flags and the assign policy stay. They leave the
  // object before they are released.
  static void clear(PyObject* self) {
    S& s = StateOf(self);
    Released node = s.node.clear_refs();
    Ref spec = std::move(s.value_spec);
    Ref callback = std::move(s.onchange_callback);
  }
};

// The node state of a fresh wrap node, for both container kinds: `S` has
// `node`, `value_spec` and `wrap`.
template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*)>
struct WrapNodeState {
  // Reset (parent unset, `path` or none, accessor writes on, unsealed), the
  // origin under origin tracking, the spec as given (None: none), wrap on. 0, or -1.
  static int reset(PyObject* node, PyObject* spec, bool allow_partial, PyObject* path) noexcept {
    Ref origin;
    if (default_origin(origin) < 0) return -1;
    Released gone;
    Ref old_origin, old_spec;
    ExclusiveHold h(HoldOf(node), HoldPolicy::Internal);
    if (!h) return -1;
    S& s = StateOf(node);
    gone = s.node.reset_for_construct(Ref::borrow(path == Py_None ? nullptr : path), allow_partial, true, false);
    old_origin = std::exchange(s.node.sym_origin, std::move(origin));
    old_spec = std::exchange(s.value_spec, Ref::borrow(spec == Py_None ? nullptr : spec));
    s.wrap = true;
    return 0;
  }
  // Sets the parent when one is given (null or None: none). 0, or -1.
  static int set_parent(PyObject* node, PyObject* parent) noexcept {
    if (!parent || parent == Py_None) return 0;
    Ref old;
    ExclusiveHold h(HoldOf(node), HoldPolicy::Internal);
    if (!h) return -1;
    old = std::exchange(StateOf(node).node.topo_parent, Ref::borrow(parent));
    return 0;
  }
};

// Fills the Py_tp_methods entry of `slots` with the units' tables, one
// after another, and the Py_tp_getset entry with `getset`, on first use.
// Type objects keep a pointer into `table`, so it must live for the
// process. 0, or -1 with MemoryError.
inline int fill_table_slots(PyType_Slot* slots, std::vector<PyMethodDef>& table,
                            std::initializer_list<std::span<const PyMethodDef>> parts,
                            const PyGetSetDef* getset) noexcept {
  if (!table.empty()) return 0;
  bool ok = guarded<bool>(false, [&] {
    std::vector<PyMethodDef> t;
    for (auto part : parts) t.insert(t.end(), part.begin(), part.end());
    t.push_back({nullptr, nullptr, 0, nullptr});
    table = std::move(t);
    return true;
  });
  if (!ok) return -1;
  for (PyType_Slot* s = slots; s->slot; ++s) {
    if (s->slot == Py_tp_methods) s->pfunc = table.data();
    if (s->slot == Py_tp_getset) s->pfunc = const_cast<PyGetSetDef*>(getset);
  }
  return 0;
}

}  // namespace vn::symbolic
