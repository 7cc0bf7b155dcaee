// What the symbolic container classes share as classes: their part in
// cyclic garbage collection (the node's references, the bound spec and the
// change callback) and the state of a fresh wrap node.
#pragma once
#include <Python.h>

#include <utility>

#include "../hold.hpp"
#include "bridge.hpp"
#include "messages.hpp"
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
// `node`, `value_spec`, `onchange_callback`, `assign`, `wrap` and
// `enable_topo` (and the dict's `as_object_attributes_container`).
template <class S, S& (*StateOf)(PyObject*), HoldCounter& (*HoldOf)(PyObject*)>
struct WrapNodeState {
  // Whether `node`, which a class's `__new__` returned, is in use: it has
  // a parent or entries, a store kept it as a shared value, or a call holds
  // its binding claim. A fresh instance that its class set up (a change
  // callback, a spec, an origin, flags, even its own `__init__`) is not.
  static bool in_use(PyObject* node, const S& s) noexcept {
    const SymNode& n = s.node;
    Py_ssize_t entries = PyList_Check(node) ? PyList_GET_SIZE(node) : PyDict_GET_SIZE(node);
    return entries != 0 || n.topo_parent || n.was_kept_shared() || n.claim_owner.load(std::memory_order_acquire) != 0;
  }

  // The TypeError for a node in use that `cls.__new__` returned, naming
  // `cls` (the node may be of another class): -1.
  [[gnu::cold]] static int refuse_in_use(PyObject* cls) noexcept {
    PyTypeObject* type = PyType_Check(cls) ? reinterpret_cast<PyTypeObject*>(cls) : Py_TYPE(cls);
    PyErr_Format(PyExc_TypeError, msg::kNewNodeInUse, type->tp_name);
    return -1;
  }
  // 0 when `node`, which `cls.__new__` returned, is not in use, its path
  // then unset so that a construct takes it for a fresh node; else -1 with
  // that TypeError and the node left as it is.
  static int require_unused(PyObject* cls, PyObject* node) noexcept {
    {
      Hold h(HoldOf(node), HoldMode::Light, HoldPolicy::Internal);
      if (!h) return -1;
      const S& s = StateOf(node);
      if (in_use(node, s)) return refuse_in_use(cls);
      if (!s.node.topo_path) return 0;
    }
    Ref old_path;
    ExclusiveHold h(HoldOf(node), HoldPolicy::Internal);
    if (!h) return -1;
    old_path = std::move(StateOf(node).node.topo_path);
    return 0;
  }

  // Reset (parent unset, `path` or none, accessor writes on, unsealed), the
  // origin under origin tracking, the spec as given (None: none), wrap on;
  // the change callback and the assign policy stay as `__new__` left them.
  // `node` is what `cls.__new__` returned, which may be a node in use
  // elsewhere (a cached instance): one in use is refused with TypeError and
  // left as it is. 0, or -1.
  static int reset(PyObject* cls, PyObject* node, PyObject* spec, bool allow_partial, PyObject* path) noexcept {
    Ref origin;
    if (default_origin(origin) < 0) return -1;
    Released gone;
    Ref old_origin, old_spec;
    ExclusiveHold h(HoldOf(node), HoldPolicy::Internal);
    if (!h) return -1;
    S& s = StateOf(node);
    if (in_use(node, s)) return refuse_in_use(cls);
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

}  // namespace vn::symbolic
