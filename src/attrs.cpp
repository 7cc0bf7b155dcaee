/*
 * Probes an object through PyObject_GetOptionalAttr, passes its result on, and releases the found
 * attribute when `out` is null.
 */
#include "attrs.hpp"

#include <utility>

namespace vn {

int has_attr(PyObject* obj, SetOnceObj& cell, const char* name, Ref* out) noexcept {
  PyObject* n = interned(cell, name);
  if (!n) return -1;
  PyObject* found = nullptr;
  int r = PyObject_GetOptionalAttr(obj, n, &found);
  Ref attr = Ref::steal(found);
  if (out) *out = std::move(attr);
  return r;
}

}  // namespace vn
