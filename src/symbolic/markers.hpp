// Capability markers: what the symbolic machinery makes of a value, told by
// well-known method names on the value's class. Each test returns 1 / 0, or
// -1 with the error set, unless it says it cannot fail.
#pragma once
#include <Python.h>

namespace vn::symbolic::markers {

// None, or exactly int, float, str, bool or bytes; cannot fail.
inline bool is_primitive_type(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
         t == &PyBytes_Type;
}

// Whether the instances of class `t` are what is_primitive_type accepts.
inline bool is_primitive_class(PyTypeObject* t) noexcept {
  return t == Py_TYPE(Py_None) || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type ||
         t == &PyBool_Type || t == &PyBytes_Type;
}

// Exactly one of the interpreter's own primitive or container classes
// (the primitives above, list, dict, tuple): their attributes, their base's
// and their metaclass's are fixed and carry no marker name, so every marker
// test below is false for them without a lookup; cannot fail.
inline bool is_fixed_builtin(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return is_primitive_type(v) || t == &PyList_Type || t == &PyDict_Type || t == &PyTuple_Type;
}

// `sym_clone` on the type.
int is_symbolic(PyObject* v) noexcept;
// Not a primitive, and `infer` on the type by an ordinary attribute lookup
// (a metaclass attribute counts; a lookup error is returned). The record
// field read uses the kernel's cheaper `record::is_inferential_by_mro`.
int is_inferential(PyObject* v) noexcept;
// Inferential, or `reference_paths` on the type.
int is_reference_like(PyObject* v) noexcept;
// `topo_setpath` on the type.
int is_topology_aware(PyObject* v) noexcept;
// The truth of `type(v).needs_topo(v)`; true when the type has none.
int inferential_needs_topo(PyObject* v) noexcept;
// The value's own `enable_topo` when it is a bool, else true: a failing read
// counts as true. Only an error that is no Exception (the internal error,
// KeyboardInterrupt) stays and gives -1.
int child_enable_topo(PyObject* v) noexcept;

}  // namespace vn::symbolic::markers
