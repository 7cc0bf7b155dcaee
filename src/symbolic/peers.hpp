// What the containers' code reads of the symbolic list and the symbolic
// object: the list's native state directly; until the object's native class
// exists, its read finds no native state and the callers fall back to the
// Python attributes that class will keep.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::symbolic {

// A symbolic container's tree state, read natively.
struct ChildState {
  bool enable_topo = true;
  Ref parent;  // empty for none
  Ref path;    // empty for none
};

// For a symbolic list: 1 with `out` filled; 0 for any other value; -1 with
// the error set.
int list_child_state(PyObject* value, ChildState& out) noexcept;

// For a symbolic object: 1 with its parent in `out` (maybe empty); 0 for any
// other value; -1 with the error set.
int object_native_parent(PyObject* value, Ref& out) noexcept;

}  // namespace vn::symbolic
