// The Python-facing entries of the KeyPath class, spread over the units that
// implement them and gathered into the type by keypath.cpp.
#pragma once
#include <Python.h>

#include "keypath.hpp"

namespace vn::topology::keypath_entries {

// The receiver of a KeyPath slot or method.
inline KeyPath* as_path(PyObject* o) noexcept { return KeyPath::cast(o); }

inline HoldCounter& path_hold(PyObject* o) noexcept { return as_path(o)->hold; }

// The receiver's hold of the methods that read its keys (see PathRead).
struct ReadsPath {
  static PathRead take(PyObject* self) noexcept { return PathRead(as_path(self), HoldPolicy::Receiver); }
};

// keypath_methods.cpp
extern PyMethodDef kMethods[];
extern PyGetSetDef kGetSet[];

// keypath_ops.cpp
PyObject* text(PyObject* self);
Py_hash_t hash(PyObject* self);
Py_ssize_t length(PyObject* self);
int truth(PyObject* self);
PyObject* richcompare(PyObject* self, PyObject* other, int op);
PyObject* add(PyObject* left, PyObject* right);
PyObject* subtract(PyObject* left, PyObject* right);

// query.cpp: the method-table rows of query, get and exists
PyMethodDef query_row() noexcept;
PyMethodDef get_row() noexcept;
PyMethodDef exists_row() noexcept;

}  // namespace vn::topology::keypath_entries
