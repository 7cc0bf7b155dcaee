// Walks a Python list that user code may change meanwhile: the length is
// re-read each step and every item is taken as a strong reference.
#pragma once
#include <Python.h>

#include "../../errors.hpp"
#include "../../ref.hpp"

namespace vn::typing::value_spec {

// Calls f(item) (borrowed for the call) for each item in order. f returns 0
// to go on, 1 to stop; -1 is an error. Returns what stopped the walk (0 at
// the end). A non-list is a TypeError with the cast message.
template <class F>
int for_each_list_item(PyObject* list, F&& f) noexcept {
  if (!PyList_Check(list)) {
    raise_cast_error(list, "list");
    return -1;
  }
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(list, i));
    if (!item) return -1;
    int r = f(item.get());
    if (r != 0) return r;
  }
  return 0;
}

}  // namespace vn::typing::value_spec
