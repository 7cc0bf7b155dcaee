// The move of a symbolic dict or list that `__init__` runs on again: the
// call gives the container its new path (the empty path, or the call's
// `root_path`), and the children it holds follow it there, through the
// container's own re-path, before the rest of the call changes anything.
// So every node keeps its parent's path and its key whatever the call does
// next, fails or not: a re-path that is refused (a cycle below the
// container) or fails (a child's own `topo_setpath` raising) leaves the
// container and its children where they were. A container whose path does
// not change is not walked.
#pragma once
#include <Python.h>

#include "../hold.hpp"
#include "../ref.hpp"
#include "bridge.hpp"
#include "node.hpp"

namespace vn::symbolic::init_path {

// How a container kind moves: its own re-path of its children under
// `new_path` (with the cycle guard), and the store of its own path. Each
// 0, or -1.
struct Mover {
  int (*repath_children)(PyObject* c, PyObject* new_path) noexcept;
  int (*store_path)(PyObject* c, PyObject* path) noexcept;
};

// The path `node` (the state of a container under `hold`) holds before
// the call, read under a light hold: whether it holds one, which a
// container built from nothing does not (1 / 0, or -1 on a hold conflict).
// `moved` gets that path when it is not `path` itself, the one the call
// gives it; the empty key path when it holds none but entries (`holds`: a
// `sym_clone` or a `__new__` written to), whose children move as from
// there. A stored None is a path of its own, as any other.
inline int path_before(HoldCounter& hold, const SymNode& node, PyObject* path, bool holds, Ref& moved) noexcept {
  Hold h(hold, HoldMode::Light, HoldPolicy::Internal);
  if (!h) return -1;
  PyObject* old = node.topo_path.get();
  if (old && old != path) moved = Ref::borrow(old);
  if (!old && holds) {
    const ContainerBridge* br = container_bridge();
    if (!br) return -1;
    moved = Ref::borrow(br->empty_key_path());
  }
  return old != nullptr;
}

// Moves `c` from `old` (the path `path_before` gave) to `path`, its
// children first, when the two differ by `!=` and `path` is a key path
// (under a path of another kind the children stay where they are, and the
// call stores it as given): 0, or -1 with the error of the comparison or of
// the move, `c` and its children as they were (a child's re-path back that
// fails in its turn is reported as unraisable, or, when it may not be
// swallowed, raised instead).
int move(PyObject* c, PyObject* old, PyObject* path, const Mover& how) noexcept;

}  // namespace vn::symbolic::init_path
