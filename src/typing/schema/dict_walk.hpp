// A walk over a dict's items that calls back into Python between entries.
// It reports a dict whose size changed, or that yields more entries than it
// had when the walk began, the way the interpreter's own dict iterators word
// it: as the internal-error exception, or as RuntimeError for a walk whose
// dict user code may change between entries.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::schema {

class DictWalk {
 public:
  enum class Report { Internal, Runtime };

  explicit DictWalk(PyObject* dict, Report report = Report::Internal) noexcept
      : dict_(dict), size_(PyDict_GET_SIZE(dict)), report_(report) {}
  // The next (key, value) as new references: 1, 0 at the end, -1 with the
  // change reported.
  int next(Ref& key, Ref& value) noexcept;

 private:
  int changed(const char* what) const noexcept;

  PyObject* dict_;  // borrowed: the caller keeps it alive
  Py_ssize_t size_;
  Py_ssize_t pos_ = 0;
  Py_ssize_t seen_ = 0;
  Report report_;
};

}  // namespace vn::typing::schema
