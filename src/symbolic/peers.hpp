// What the containers' code reads of the symbolic list and the symbolic
// object (their native state), and the container builders the object layer
// calls.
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

// A symbolic container of class `cls` (the host's dict or list class) built
// from the plain `value` (a dict or a list, subclasses included), already
// validated, under `path` and with `parent` (null for none): 1 with the
// node in `out`, or -1 with the error set (TypeError for any other value).
int build_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial, PyObject* path,
                    PyObject* parent, Ref& out) noexcept;
// The wrap-node builder the typing side reaches through its function cell:
// the same, with no parent. A new reference, or nullptr with the error set.
PyObject* emit_wrap_node(PyObject* cls, PyObject* value, PyObject* value_spec, bool allow_partial,
                         PyObject* path) noexcept;

// The `_sym_attributes` view of an object: a new symbolic dict of
// `dict_cls` over the object's `fields`, as an object attributes container.
// A new reference, or nullptr with the error set.
PyObject* build_object_attrs(PyObject* dict_cls, PyObject* fields, PyObject* value_spec, bool allow_partial,
                             bool sealed, bool enable_topo, PyObject* path, PyObject* owner) noexcept;

}  // namespace vn::symbolic
