// Inline value checks of constrained primitives: bounds compared natively,
// a pattern matched by its native matcher or else by the interpreter's own
// regular-expression class, enum values compared while every candidate is a
// plain scalar.
#include "inline_check.hpp"

#include "../root.hpp"
#include "regex_match.hpp"

namespace vn::typing::value_spec {

namespace {

bool int_or_float(PyObject* o) noexcept { return PyLong_CheckExact(o) || PyFloat_CheckExact(o); }
bool bound_ok(const Ref& b) noexcept { return !b || int_or_float(b.get()); }

// A candidate whose comparison with a primitive runs no Python code.
bool plain_scalar(PyObject* o) noexcept {
  PyTypeObject* t = Py_TYPE(o);
  return t == &PyUnicode_Type || t == &PyLong_Type || t == &PyFloat_Type || t == &PyBool_Type ||
         o == Py_None || t == &PyBytes_Type;
}

// Compact ints and floats compared in machine arithmetic: -2 when the pair
// needs the interpreter's comparison, else the sign of value - bound.
int native_cmp(PyObject* value, PyObject* bound) noexcept {
  if (PyFloat_CheckExact(value) && PyFloat_CheckExact(bound)) {
    double a = PyFloat_AS_DOUBLE(value), b = PyFloat_AS_DOUBLE(bound);
    if (a != a || b != b) return -3;  // NaN: neither below nor above
    return (a > b) - (a < b);
  }
  if (PyLong_CheckExact(value) && PyLong_CheckExact(bound) &&
      PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(value)) &&
      PyUnstable_Long_IsCompact(reinterpret_cast<PyLongObject*>(bound))) {
    Py_ssize_t a = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(value));
    Py_ssize_t b = PyUnstable_Long_CompactValue(reinterpret_cast<PyLongObject*>(bound));
    return (a > b) - (a < b);
  }
  return -2;
}

// 1 when `value op bound` holds, 0, or -1.
int beyond(PyObject* value, const Ref& bound, int op) noexcept {
  if (!bound) return 0;
  int c = native_cmp(value, bound.get());
  if (c == -3) return 0;
  if (c != -2) return op == Py_LT ? c < 0 : c > 0;
  return PyObject_RichCompareBool(value, bound.get(), op);
}

int bounds_pass(PyObject* value, const Ref& lo, const Ref& hi) noexcept {
  int below = beyond(value, lo, Py_LT);
  if (below != 0) return below < 0 ? -1 : 0;
  int above = beyond(value, hi, Py_GT);
  return above < 0 ? -1 : !above;
}

// Candidates are compared in order, as the containment test does; a
// candidate that could run code ends the inline answer.
int values_pass(PyObject* values, PyObject* value) noexcept {
  if (!PyList_CheckExact(values)) return 0;
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    PyObject* c = PyList_GET_ITEM(values, i);
    if (!plain_scalar(c)) return 0;
    int eq = PyObject_RichCompareBool(c, value, Py_EQ);
    if (eq != 0) return eq;
  }
  return 0;
}

}  // namespace

int InlineCheck::passes(PyObject* value) const noexcept {
  switch (kind) {
    case Kind::Bounds: return bounds_pass(value, first, second);
    case Kind::Pattern: return pattern_matches(first.get(), matcher.get(), value);
    case Kind::Values: return values_pass(first.get(), value);
    case Kind::None: break;
  }
  return 1;
}

int inline_check_of(const SpecEngine& e, InlineCheck& out) noexcept {
  out = InlineCheck{};
  if (e.frozen || e.transform || !e.value_type || !is_primitive_value_type(e.value_type.get())) return 0;
  switch (e.kind.tag()) {
    case KindTag::Number: {
      const kind::Number& n = *e.kind.get_if<kind::Number>();
      if (!bound_ok(n.min_value) || !bound_ok(n.max_value)) return 0;
      out.kind = InlineCheck::Kind::Bounds;
      out.first = Ref::borrow(n.min_value.get());
      out.second = Ref::borrow(n.max_value.get());
      return 1;
    }
    case KindTag::Str: {
      const kind::Str& s = *e.kind.get_if<kind::Str>();
      if (!s.regex) return 1;
      PyObject* t = pattern_type();
      if (!t) return -1;
      if (reinterpret_cast<PyObject*>(Py_TYPE(s.regex.get())) != t) return 0;
      out.kind = InlineCheck::Kind::Pattern;
      out.first = Ref::borrow(s.regex.get());
      out.matcher = s.matcher;
      return 1;
    }
    case KindTag::Enum:
      out.kind = InlineCheck::Kind::Values;
      out.first = Ref::borrow(e.kind.get_if<kind::Enum>()->values.get());
      return 1;
    case KindTag::Bool:
      return 1;
    default:
      return 0;
  }
}

int float_widening_of(PyObject* spec, InlineCheck& bounds) noexcept {
  bounds = InlineCheck{};
  // Only an exact Float: its class tells it before any hold is taken.
  if (Py_TYPE(spec) != spec_class(SpecClassId::Float) || !is_exact_native_spec(spec)) return 0;
  SpecObject* s = as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  const SpecEngine& e = s->engine;
  const kind::Number* n = e.kind.get_if<kind::Number>();
  if (!n || !n->is_float || e.is_strict() || e.value_type.get() != reinterpret_cast<PyObject*>(&PyFloat_Type))
    return 0;
  return inline_check_of(e, bounds);
}

int widen_int(PyObject* value, const InlineCheck& bounds, Ref& out) noexcept {
  out.reset();
  if (!Py_IS_TYPE(value, &PyLong_Type) && !Py_IS_TYPE(value, &PyBool_Type)) return 0;
  double d = PyLong_AsDouble(value);
  if (d == -1.0 && PyErr_Occurred()) {
    PyErr_Clear();  // too large: the spec raises it with its own apply
    return 0;
  }
  out = Ref::steal(PyFloat_FromDouble(d));
  if (!out) return -1;
  int passed = bounds.passes(out.get());
  if (passed <= 0) out.reset();
  return passed;
}

bool is_exact_native_spec(PyObject* spec) noexcept {
  if (!is_native_spec(spec)) return false;
  return Py_TYPE(spec) == spec_class(class_id_for_kind(as_spec(spec)->engine.kind));
}

}  // namespace vn::typing::value_spec
