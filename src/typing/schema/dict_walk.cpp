// A dict walk that calls back into Python and reports concurrent size changes.
#include "dict_walk.hpp"

#include "../../errors.hpp"
#include "../../hot.hpp"
#include "../../messages.hpp"

namespace vn::typing::schema {

int DictWalk::changed(const char* what) const noexcept {
  if (report_ == Report::Runtime) {
    PyErr_SetString(PyExc_RuntimeError, what);
  } else {
    internal_error(what);
  }
  return -1;
}

VN_HOT int DictWalk::next(Ref& key, Ref& value) noexcept {
  if (PyDict_GET_SIZE(dict_) != size_) return changed(vn::msg::kDictChangedSize);
  PyObject* k = nullptr;
  PyObject* v = nullptr;
  int found;
  Py_BEGIN_CRITICAL_SECTION(dict_);
  found = PyDict_Next(dict_, &pos_, &k, &v);
  if (found) {
    Py_INCREF(k);
    Py_INCREF(v);
  }
  Py_END_CRITICAL_SECTION();
  if (!found) return 0;
  // Released outside the critical section: dropping the previous entries may run Python code.
  key = Ref::steal(k);
  value = Ref::steal(v);
  // More entries than the dict held at the start: keys were replaced.
  if (seen_++ == size_) return changed(vn::msg::kDictKeysChanged);
  return 1;
}

}  // namespace vn::typing::schema
