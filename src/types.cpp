#include "types.hpp"

#include "ref.hpp"

namespace vn {

PyTypeObject* cached_type(SetOnceObj& cell, PyType_Spec* spec, PyObject* bases) noexcept {
  if (PyObject* t = cell.get()) return reinterpret_cast<PyTypeObject*>(t);
  Ref t = Ref::steal(PyType_FromSpecWithBases(spec, bases));
  if (!t) return nullptr;
  return reinterpret_cast<PyTypeObject*>(cell.offer(std::move(t)));
}

int set_class_attr(PyTypeObject* type, const char* name, PyObject* value) noexcept {
  Ref dict = Ref::steal(PyType_GetDict(type));
  if (!dict || PyDict_SetItemString(dict.get(), name, value) < 0) return -1;
  PyType_Modified(type);
  return 0;
}

int add_type(PyObject* module, PyTypeObject* type) noexcept {
  return type ? PyModule_AddType(module, type) : -1;
}

}  // namespace vn
