// A walk over a dict's items that calls back into Python between entries.
// It reports a dict whose size changed, or that yields more entries than it
// had when the walk began, as the internal-error exception, the way the
// interpreter's own dict iterators word it.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::schema {

class DictWalk {
 public:
  explicit DictWalk(PyObject* dict) noexcept : dict_(dict), size_(PyDict_GET_SIZE(dict)) {}
  // The next (key, value) as new references: 1, 0 at the end, -1 with the
  // internal error set.
  int next(Ref& key, Ref& value) noexcept;

 private:
  PyObject* dict_;  // borrowed: the caller keeps it alive
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t seen_ = 0;
};

}  // namespace vn::typing::schema
