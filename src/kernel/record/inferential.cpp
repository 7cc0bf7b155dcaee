// The kernel's inferential test.
#include "inferential.hpp"

#include "../../names.hpp"

namespace vn::kernel::record {

// Drops the looked-up reference before comparing the pointer with null, so the attribute object
// itself is never used or called.
bool is_inferential_by_mro(PyObject* value) noexcept {
  PyObject* name = interned(Name::infer);
  if (!name) {
    PyErr_Clear();
    return false;
  }
  PyObject* found = _PyType_LookupRef(Py_TYPE(value), name);
  Py_XDECREF(found);
  return found != nullptr;
}

}  // namespace vn::kernel::record
