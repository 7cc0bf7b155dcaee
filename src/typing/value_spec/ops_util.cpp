// Attribute reads and method calls by name for the spec operations. Names
// are interned first: a type's attribute cache keeps the name it was asked
// with, so a fresh string per lookup would fill it with copies.
#include "spec_ops.hpp"

namespace vn::typing::value_spec {

PyObject* attr_of(PyObject* obj, const char* name) noexcept {
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  return key ? PyObject_GetAttr(obj, key.get()) : nullptr;
}

PyObject* call_method1(PyObject* obj, const char* name, PyObject* arg) noexcept {
  Ref key = Ref::steal(PyUnicode_InternFromString(name));
  return key ? PyObject_CallMethodOneArg(obj, key.get(), arg) : nullptr;
}

}  // namespace vn::typing::value_spec
