// The remaining spec probes (the exact-leaf, identity-transform and Object
// accept probes are in leaf_probes.hpp): which class a spec accepts after its own
// value checks, whether it is an Object or container spec a fast path can
// serve, and the scalar tests. Native specs are read directly under a short
// shared hold (a conflicting exclusive hold is the internal error).
// Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <cstdint>

#include "../../ref.hpp"

namespace vn::typing::value_spec {

// None, or an exact int, float, str, bool or bytes (no subclasses).
inline bool is_scalar_value(PyObject* value) noexcept {
  if (value == Py_None) return true;
  PyTypeObject* t = Py_TYPE(value);
  return t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type ||
         t == &PyBytes_Type;
}

// The class whose exact instances the spec accepts after `_validate`: `out`
// set, or left empty. 0, or -1 with the error set.
int checked_leaf_type(PyObject* spec, Ref& out) noexcept;

// The value type of a native Object spec that is neither frozen nor
// transformed and has one: `out` set, else empty. 0, or -1 (hold conflict).
int is_object_candidate(PyObject* spec, Ref& out) noexcept;

// A native List, Tuple or Dict spec that is neither frozen nor transformed:
// 1 / 0, or -1 (hold conflict).
int is_container_candidate(PyObject* spec) noexcept;

// Whether the spec's frozen rule holds: a native spec frozen with a default
// other than the typing bridge's frozen placeholder, any other object whose
// `frozen` is truthy (absent: no). 1 / 0, or -1.
int frozen_rule_holds(PyObject* spec) noexcept;

// spec_exact_leaf_type is int, str, float, bool, bytes or NoneType: 1 / 0 / -1.
int proven_scalar_leaf(PyObject* spec) noexcept;

enum class FillKind : int8_t { None = 0, Tuple = 1, ListOrDict = 2 };
struct FillInfo {
  FillKind kind = FillKind::None;
  bool scalar_elements = false;
};
// The container kind of a native spec and whether its elements are proven
// scalar leaves. 0, or -1 with the error set.
int container_fill_info(PyObject* spec, FillInfo& out) noexcept;

}  // namespace vn::typing::value_spec
