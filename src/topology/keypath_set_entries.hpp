// The Python-facing entries of the KeyPathSet class that live outside
// keypath_set.cpp, and the small helpers both units use.
#pragma once
#include <Python.h>

#include "../args.hpp"
#include "../errors.hpp"
#include "keypath_set.hpp"

namespace vn::topology::keypath_set_entries {

inline KeyPathSet* as_set(PyObject* o) { return KeyPathSet::cast(o); }

// The `other` argument of the algebra.
inline bool set_arg(PyObject* value, KeyPathSet** out) {
  if (KeyPathSet::check(value)) {
    *out = as_set(value);
    return true;
  }
  raise_arg_cast_error("other", value, "KeyPathSet");
  return false;
}

// A shared hold taken only if free, for the slots that answer NotImplemented
// instead of raising.
class TryShared : public Hold {
 public:
  explicit TryShared(HoldCounter& c) noexcept : Hold(c, HoldMode::Shared, HoldPolicy::Silent) {}
};

// keypath_set_ops.cpp
PyObject* update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* union_(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* difference(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* difference_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* intersection(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* intersection_update(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kw);
PyObject* format(PyObject* self, PyObject* const* args, Py_ssize_t n, PyObject* kwnames);
PyObject* str(PyObject* self);
PyObject* repr(PyObject* self);
PyObject* plus(PyObject* left, PyObject* right);  // the `+` slot
// A new set owning `root` (stolen), or nullptr when `root` is.
inline PyObject* set_or_null(PyObject* root) { return root ? KeyPathSet::make(Ref::steal(root)) : nullptr; }

}  // namespace vn::topology::keypath_set_entries
