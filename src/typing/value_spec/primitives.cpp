// Native builders of the leaf value specs.
#include "primitives.hpp"

#include "../../errors.hpp"
#include "../../names.hpp"
#include "../bridge.hpp"
#include "../root.hpp"
#include "class_messages.hpp"
#include "regex_match.hpp"
#include "util.hpp"

namespace vn::typing::value_spec {

namespace {

// Builds the engines of the leaf specs. Each builder checks its arguments, settles the kind's data
// and the fields of `common` that the kind decides for itself, and then hands everything to
// `build_base`. A failed step ends the build with nullopt and the Python error set. Numbers take
// the longest path: `number_new` folds the bound aliases into an inclusive pair, then
// `number_base` checks that pair and builds. The builders drop the user transform, except the one
// for Any, which passes it on.
Ref builtin(PyTypeObject* t) noexcept { return Ref::borrow(reinterpret_cast<PyObject*>(t)); }

}  // namespace

std::optional<SpecEngine> bool_new(SpecCommon common) noexcept {
  common.transform.reset();
  return build_base(builtin(&PyBool_Type), SpecKind{kind::Bool{}}, std::move(common));
}

// --- Str ------------------------------------------------------------------------

bool compile_regex(PyObject* regex, Ref& out) noexcept {
  if (!regex || regex == Py_None) return true;
  int truth = PyObject_IsTrue(regex);
  // One test serves two exits: 0 returns true with `out` left empty, while -1 returns false with
  // the error of the truth test still set.
  if (truth <= 0) return truth == 0;
  Ref re = Ref::steal(PyImport_ImportModule("re"));
  if (!re) return false;
  // `re.compile` returns an already compiled pattern unchanged, so a str and a Pattern can both be
  // given; a bad pattern surfaces as its exception.
  out = Ref::steal(call_method(re.get(), Name::compile, regex));
  return static_cast<bool>(out);
}

std::optional<SpecEngine> str_new(PyObject* regex, SpecCommon common) noexcept {
  Ref pattern;
  if (!compile_regex(regex, pattern)) return std::nullopt;
  std::shared_ptr<const NativeRegex> matcher;
  // Only a negative result is an error. A pattern the native matcher does not cover, such as one
  // with non-default flags, gives 0 and an empty `matcher`, and the spec then carries the compiled
  // pattern alone.
  if (pattern && native_regex_of(pattern.get(), matcher) < 0) return std::nullopt;
  common.transform.reset();
  return build_base(builtin(&PyUnicode_Type), SpecKind{kind::Str{std::move(pattern), std::move(matcher)}},
                    std::move(common));
}

// --- Int and Float ------------------------------------------------------------------

namespace {

// One end of the range as data, so that `settle_side` serves both ends. The object pointers are
// borrowed from NumberBounds, null when the argument is absent. Unlike the other three messages,
// `on_float` is not a format but text inserted into one.
struct Side {
  PyObject* plain;      // min_value / max_value
  PyObject* exclusive;  // gt / lt
  PyObject* inclusive;  // ge / le
  const char* clash_plain;
  const char* clash_pair;
  const char* not_int;
  const char* on_float;
  int step;  // +1 for the lower side, -1 for the upper
};

// Accepts at most one of the three spellings and leaves an inclusive bound in `out`, or an empty
// one when none was given. For Int, gt=5 becomes 6 and lt=10 becomes 9.
bool settle_side(const char* label, bool is_int, const Side& s, Ref& out) noexcept {
  if (!s.exclusive && !s.inclusive) {
    out = Ref::borrow(s.plain);
    return true;
  }
  // Tested before the alias pair, so min_value with both gt and ge reports the clash with
  // min_value. PyErr_Format sets the error and the comma yields false.
  if (s.plain) return PyErr_Format(PyExc_ValueError, s.clash_plain, label), false;
  if (s.exclusive && s.inclusive) return PyErr_Format(PyExc_ValueError, s.clash_pair, label), false;
  if (s.inclusive) {
    out = Ref::borrow(s.inclusive);
    return true;
  }
  // A step of one is exact only between integers: turning gt=5 into 6 for a Float would also
  // refuse 5.5.
  if (!is_int) return PyErr_Format(PyExc_ValueError, msg::kLabelled, label, s.on_float), false;
  // The exact check also refuses int subclasses, so gt=True is an error and does not turn into 2.
  if (!PyLong_CheckExact(s.exclusive)) return PyErr_Format(PyExc_ValueError, s.not_int, label, s.exclusive), false;
  Ref one = Ref::steal(PyLong_FromLong(1));
  if (!one) return false;
  // Python arithmetic keeps bounds beyond the range of a C long exact.
  out = Ref::steal(s.step > 0 ? PyNumber_Add(s.exclusive, one.get()) : PyNumber_Subtract(s.exclusive, one.get()));
  return static_cast<bool>(out);
}

}  // namespace

bool normalize_bound_aliases(const char* label, bool is_int, const NumberBounds& b, Ref& min_out,
                             Ref& max_out) noexcept {
  const Side lower{b.min_value, b.gt, b.ge, msg::kMinAliasClash, msg::kGeGtClash, msg::kGtNotInt, msg::kGtOnFloat, 1};
  const Side upper{b.max_value, b.lt, b.le, msg::kMaxAliasClash, msg::kLeLtClash, msg::kLtNotInt, msg::kLtOnFloat, -1};
  // The lower side goes first and a failure there skips the upper one, so only one error is ever
  // set; `min_out` may already be filled when the upper side fails.
  return settle_side(label, is_int, lower, min_out) && settle_side(label, is_int, upper, max_out);
}

std::optional<SpecEngine> number_base(bool is_float, Ref min_value, Ref max_value, SpecCommon common) noexcept {
  if (min_value && max_value) {
    // Only a strictly greater minimum is refused, so equal bounds allow a single value. The pair
    // is compared after folding: Int with gt=3 and lt=4 arrives as 4 and 3 and fails, while gt=3
    // and lt=5 gives 4 and 4 and passes.
    int above = PyObject_RichCompareBool(min_value.get(), max_value.get(), Py_GT);
    if (above < 0) return std::nullopt;
    if (above) {
      PyErr_Format(PyExc_ValueError, msg::kMaxBelowMin, min_value.get(), max_value.get());
      return std::nullopt;
    }
  }
  common.transform.reset();
  SpecKind kind{kind::Number{std::move(min_value), std::move(max_value), is_float}};
  return build_base(builtin(is_float ? &PyFloat_Type : &PyLong_Type), std::move(kind), std::move(common));
}

std::optional<SpecEngine> number_new(bool is_float, const NumberBounds& b, SpecCommon common) noexcept {
  Ref lo, hi;
  if (!normalize_bound_aliases(is_float ? "Float" : "Int", !is_float, b, lo, hi)) return std::nullopt;
  return number_base(is_float, std::move(lo), std::move(hi), std::move(common));
}

PyObject* number_type_args_error(const char* label, PyObject* type_args) noexcept {
  PyErr_Format(PyExc_TypeError, msg::kNumberTypeArgs, label, type_args);
  return nullptr;
}

// --- Enum -------------------------------------------------------------------------

namespace {

// The widest type among the candidates (None skipped); `out` empty when two
// candidates have unrelated types. A subclass of str counts as str.
bool enum_value_type(PyObject* values, Ref& out) noexcept {
  // The size is read again on each turn and the item is held by a strong reference, because the
  // subclass tests below can run Python code that changes the list.
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(values, i));
    if (!item) return false;
    if (item.get() == Py_None) continue;
    PyObject* u = reinterpret_cast<PyObject*>(Py_TYPE(item.get()));
    if (!out) {
      out = Ref::borrow(u);
      continue;
    }
    // Keeps the wider of the two types: for True and 2, bool is a subclass of int, so int replaces
    // it. For 1 and "a" neither test holds, and the scan stops with `out` empty.
    int wider = PyObject_IsSubclass(out.get(), u);
    if (wider < 0) return false;
    if (wider) {
      out = Ref::borrow(u);
      continue;
    }
    int narrower = PyObject_IsSubclass(u, out.get());
    if (narrower < 0) return false;
    if (!narrower) {
      out.reset();
      break;
    }
  }
  // Reached with nothing in `out` for unrelated types and also when every candidate is None.
  if (!out) return true;
  int is_str = PyObject_IsSubclass(out.get(), reinterpret_cast<PyObject*>(&PyUnicode_Type));
  if (is_str < 0) return false;
  if (is_str) out = builtin(&PyUnicode_Type);
  return true;
}

// 1 when a candidate is None itself, 0 when none is, -1 with the error set.
int has_none(PyObject* values) noexcept {
  for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values); ++i) {
    Ref item = Ref::steal(PyList_GetItemRef(values, i));
    if (!item) return -1;
    // Identity, not equality, so no candidate's `__eq__` runs.
    if (item.get() == Py_None) return 1;
  }
  return 0;
}

}  // namespace

std::optional<SpecEngine> enum_new(PyObject* values, SpecCommon common) noexcept {
  if (!PyList_Check(values) || PyList_GET_SIZE(values) == 0) {
    PyErr_Format(PyExc_ValueError, msg::kEnumValues, values);
    return std::nullopt;
  }
  if (!bridge()) return std::nullopt;
  int missing = is_missing(common.default_value.get());
  if (missing < 0) return std::nullopt;
  if (!missing) {
    // Membership goes by identity or `==`, so a default of 1.0 is accepted for the list [1].
    int found = PySequence_Contains(values, common.default_value.get());
    if (found < 0) return std::nullopt;
    if (!found) {
      PyErr_Format(PyExc_ValueError, msg::kEnumDefault, common.default_value.get(), values);
      return std::nullopt;
    }
  }
  Ref value_type;
  if (!enum_value_type(values, value_type)) return std::nullopt;
  int noneable = has_none(values);
  if (noneable < 0) return std::nullopt;
  // Replaces whatever the caller set: for None and "a" the spec is noneable with value type str.
  common.is_noneable = noneable != 0;
  common.transform.reset();
  return build_base(std::move(value_type), SpecKind{kind::Enum{Ref::borrow(values)}}, std::move(common));
}

// --- Any --------------------------------------------------------------------------

std::optional<SpecEngine> any_new(PyObject* annotation, SpecCommon common) noexcept {
  PyObject* object_type = builtin_object_type();
  if (!object_type) return std::nullopt;
  // Only a null pointer means absent; an annotation of None is a real object and is kept.
  if (!annotation) {
    const TypingBridge* br = bridge();
    if (!br) return std::nullopt;
    annotation = br->missing_value();
  }
  // Set whatever the caller passed, since None is a value like the others here.
  common.is_noneable = true;
  return build_base(Ref::borrow(object_type), SpecKind{kind::Any{Ref::borrow(annotation)}}, std::move(common));
}

}  // namespace vn::typing::value_spec
