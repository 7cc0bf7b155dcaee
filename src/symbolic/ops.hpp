// The native to-JSON walk of symbolic trees: one pass over objects, records,
// symbolic dicts and lists with wire-primitive leaves that either builds the
// whole JSON value or declines as a whole; and the two wire predicates the
// object JSON shares.
#pragma once
#include <Python.h>

#include "../ref.hpp"

namespace vn::symbolic::ops {

// None, or a value whose exact type is int, float, str or bool. Never fails.
inline bool is_wire_primitive(PyObject* v) noexcept {
  PyTypeObject* t = Py_TYPE(v);
  return v == Py_None || t == &PyLong_Type || t == &PyFloat_Type || t == &PyUnicode_Type || t == &PyBool_Type;
}

// A str (subclasses included) whose text, after any leading backslashes, is
// one of the wire markers "_type", "__ref__", "__root__", "__tuple__" and
// "__context__". A text without a UTF-8 form counts as marker-like, so that
// the walk declines on it. Never fails.
bool is_wire_marker_like(PyObject* v) noexcept;

// The outcome of one step of the walk.
enum Outcome : int { kFailed = -1, kDeclined = 0, kServed = 1 };

// Walks `value` with frozen fields left out: kServed with the JSON value in
// `out`, kDeclined, or kFailed with the error set.
int walk_to_json(PyObject* value, Ref& out) noexcept;

// The module functions `_native_to_json_walk` and
// `_set_default_object_sym_jsonify`, in that order.
PyMethodDef to_json_walk_def() noexcept;
PyMethodDef set_default_jsonify_def() noexcept;

}  // namespace vn::symbolic::ops
