// The native shortcuts of an object's construct adoption: the tests that
// tell when a native symbolic list or dict child already sits where the
// shared adoption would put it, so that re-pathing or re-parenting it
// would change nothing. Each runs no Python code beyond key comparisons.
#pragma once
#include <Python.h>

namespace vn::symbolic::object::adopt_shortcut {

// Whether `value` is a native symbolic list or dict with its tree on, whose
// class keeps the native `topo_setpath`, that has `parent` as its parent and
// `child_key_path(key, path)` as its path: 1 / 0, or -1 with the error set.
int sits_at(PyObject* value, PyObject* key, PyObject* parent, PyObject* path) noexcept;

// Whether `value.topo_setparent(parent)` would change nothing: a native
// symbolic list, or a dict that is no attributes container, whose class
// keeps the native `topo_setparent`, with `parent` already its parent:
// 1 / 0, or -1 with the error set.
int parented_in_place(PyObject* value, PyObject* parent) noexcept;

}  // namespace vn::symbolic::object::adopt_shortcut
