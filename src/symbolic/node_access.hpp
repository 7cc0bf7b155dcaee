// Short holds over a symbolic container's native state, made for one
// container kind: a copy of one field read under a shared hold, one node
// reference replaced under an exclusive hold. A conflict is the internal
// error; the replaced reference is released after the hold.
#pragma once
#include <Python.h>

#include <utility>

#include "../hold.hpp"
#include "bridge.hpp"
#include "node.hpp"
#include "node_kinds.hpp"

namespace vn::symbolic {

template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*)>
struct NodeAccess {
  // out = read(state), where `reader` runs no Python code: 0, or -1.
  template <class T, class Read>
  static int read(PyObject* self, T& out, Read reader) noexcept {
    Hold h(HoldOf(self), HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    out = reader(StateOf(self));
    return 0;
  }
  // Stores `v` into the node field; None empties it unless `keep_none`.
  static int store_node_ref(PyObject* self, Ref SymNode::*field, PyObject* v, bool keep_none = false) noexcept {
    Ref old;
    ExclusiveHold h(HoldOf(self), HoldPolicy::Internal);
    if (!h) return -1;
    old = std::exchange(StateOf(self).node.*field, Ref::borrow(v == Py_None && !keep_none ? nullptr : v));
    return 0;
  }
  // `sym_setorigin`: the stored origin's source must be None or `source`
  // itself; a new origin record replaces it. 0, or -1.
  static int set_origin(PyObject* self, PyObject* source, PyObject* tag, PyObject* stacktrace, PyObject* stacklimit,
                        PyObject* stacktop) noexcept {
    Ref top, origin;
    if (origin_stacktop(stacktop, top) < 0) return -1;
    if (read(self, origin, [](const S& s) { return Ref::borrow(s.node.sym_origin.get()); }) < 0 ||
        origin_source_matches(origin.get(), source) < 0) {
      return -1;
    }
    origin = Ref::steal(make_origin(source, tag, stacktrace, stacklimit, top.get()));
    return origin ? store_node_ref(self, &SymNode::sym_origin, origin.get()) : -1;
  }
  // The parent of `value`, borrowed, when `Check` says it is this kind: 1
  // with it in `*out` (null for none), 0 for another value, -1.
  template <bool (*Check)(PyObject*) noexcept>
  static int peek_parent(PyObject* value, PyObject** out) noexcept {
    if (!Check(value)) return 0;
    Hold h(HoldOf(value), HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    *out = StateOf(value).node.topo_parent.get();
    return 1;
  }
  // The tree state of `value` when `Check` says it is this kind: 1 with
  // `out` filled, 0 for another value, -1.
  template <bool (*Check)(PyObject*) noexcept>
  static int child_state(PyObject* value, ChildState& out) noexcept {
    if (!Check(value)) return 0;
    Hold h(HoldOf(value), HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    const S& s = StateOf(value);
    out.enable_topo = s.enable_topo;
    out.parent = Ref::borrow(s.node.topo_parent.get());
    if (out.with_path) out.path = Ref::borrow(s.node.topo_path.get());
    return 1;
  }
};

// The truth of `a != b`: 1 / 0, or -1.
inline int differ(PyObject* a, PyObject* b) noexcept {
  Ref ne = Ref::steal(PyObject_RichCompare(a, b, Py_NE));
  return ne ? PyObject_IsTrue(ne.get()) : -1;
}

}  // namespace vn::symbolic
