// The symbolic containers' side of the binding claims (bind_claim.hpp),
// and the rule that keeps a write from storing past a binding that changed
// while it ran.
#pragma once
#include <Python.h>

#include "../bind_claim.hpp"
#include "../hold.hpp"
#include "../topology/keypath.hpp"

namespace vn::symbolic {

// What a write formalized its value under: the container's bound spec
// (compared by identity, never used) and its own partial flag, read with
// the formalization's context. The write holds a reference to the spec its
// field came from until it stores, and takes a basis only when its spec is
// that one: the spec it holds cannot be freed meanwhile, so no other spec
// can take its address and pass for it.
struct WriteBasis {
  PyObject* spec = nullptr;
  bool partial = false;
};

// The mutation-conflict RuntimeError: always -1.
int refuse_store() noexcept;

// Whether a container bound to `spec` with `partial` now (read under its
// hold, no Python code run since) still takes a value formalized under
// `basis`: unbound, or the same spec under a flag as wide. Otherwise another
// operation bound it, or turned it strict, while the write ran, and whatever
// checked the container then did not see the value: the write stops with
// the mutation-conflict RuntimeError (-1) and stores nothing.
inline int vet_store(const WriteBasis& basis, PyObject* spec, bool partial) noexcept {
  if (!spec || (spec == basis.spec && (partial || !basis.partial))) return 0;
  return refuse_store();
}

// Whether a node whose own path is `path` can name its children's paths:
// it has none, or a KeyPath. Its root path is kept as its caller gave it,
// and below any other object a child's path is the TypeError of
// `KeyPath(key, path)`.
inline bool names_children(PyObject* path) noexcept {
  return !path || path == Py_None || topology::KeyPath::check(path);
}
// That TypeError, raised for a write that would report a change at a
// child's path below `path` before the write changes anything: -1 (0 if
// `KeyPath(key, path)` took the path after all).
int refuse_children_below(PyObject* path) noexcept;

// The same as `vet_store`, reading the container's state `s` (with
// `value_spec` and `node`) under a light hold of `hold`; and a container
// whose own path names no child takes nothing (`names_children`). 0, or -1.
template <class S>
int still_takes(HoldCounter& hold, const S& s, const WriteBasis& basis) noexcept {
  Ref path;  // released after the hold
  {
    Hold h(hold, HoldMode::Light, HoldPolicy::Internal);
    if (!h || vet_store(basis, s.value_spec.get(), s.node.allow_partial) < 0) return -1;
    if (names_children(s.node.topo_path.get())) [[likely]] return 0;
    path = Ref::borrow(s.node.topo_path.get());
  }
  return refuse_children_below(path.get());
}

// Whether the container's own path (its state `s`, read under a light hold
// of `hold`) names its children: 0, or -1 with `refuse_children_below`.
template <class S>
int names_children_of(HoldCounter& hold, const S& s) noexcept {
  Ref path;  // released after the hold
  {
    Hold h(hold, HoldMode::Light, HoldPolicy::Internal);
    if (!h) return -1;
    if (names_children(s.node.topo_path.get())) [[likely]] return 0;
    path = Ref::borrow(s.node.topo_path.get());
  }
  return refuse_children_below(path.get());
}

// The operations on SymDict and SymList nodes that the pipeline settles
// binding claims with.
const bind_claim::NodeOps* bind_claim_ops() noexcept;

// Drops the binding of `c`, a symbolic dict or list whose binding does not
// tell what it holds: one that a failed call built and that gave back what
// it borrowed (what it holds is no longer what its spec made), or a clone
// of a node whose binding awaited its check (`adopt::clone_node`). A binding whose change an operation still holds is
// left to that operation. 0, or -1 (a hold conflict).
int unbind_emptied(PyObject* c) noexcept;

}  // namespace vn::symbolic
