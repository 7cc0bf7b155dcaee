// Element rules of the container fast paths: from one element value spec, a
// cheap per-element test that tells whether the element spec would return
// the element unchanged. Nothing here changes a value or a spec. Conventions
// as in base.hpp.
#pragma once
#include <Python.h>

#include <cstdint>
#include <vector>

#include "../../hold.hpp"
#include "../../ref.hpp"
#include "inline_check.hpp"

namespace vn::typing::value_spec::containers {

struct ElemRule {
  enum class Kind : uint8_t {
    ExactType, ObjectCandidate, AnyFast, NestedConstDict,
    Checked,     // exactly `payload`, passing `check` (a constrained primitive)
    OneOf,       // the part whose `payload` is exactly the element's class decides
    SchemaDict,  // an exact dict of exactly the parts' keys, each value matching its part
    ListOf,      // an exact list within the sizes whose items match parts[0]
    AnyValue,    // every value (a field that does not validate)
    NoRule
  };

  Kind kind = Kind::NoRule;
  Ref payload;  // the class (ExactType, ObjectCandidate, Checked, a OneOf part) or the pairs tuple (NestedConstDict)
  bool allow_containers = false;  // AnyFast
  bool none_ok = false;           // None matches too: an exact native noneable spec
  InlineCheck check;              // Checked
  std::vector<ElemRule> parts;    // OneOf, SchemaDict (one per field), ListOf (the item rule)
  Ref key;                        // a SchemaDict part: the field's key text
  Py_ssize_t min_size = 0;        // ListOf
  Py_ssize_t max_size = -1;       // ListOf; -1 for none

  // Whether one element satisfies the rule: 1 / 0, or -1 with the error set.
  // Never called on NoRule.
  int matches(PyObject* value) const noexcept;
  // Whether `matches` may run Python code (a partiality read, a dict lookup
  // that compares keys); the other rules run none, so an element they refuse
  // can be handed to the full pipeline as if they had never looked.
  bool may_run_code() const noexcept {
    return kind == Kind::ObjectCandidate || kind == Kind::NestedConstDict;
  }
  // Whether the rule (or one of its parts) accepts more than an element of
  // exactly a class, a symbolic-object candidate, an any-fast scalar or a
  // nested constant-key dict: a checked value, None, a union part, a schema dict,
  // a list or any value. A container accepted through such a rule was
  // copied by an apply that may not change its input, so that apply
  // declines the fast path and keeps the copy.
  bool extended() const noexcept;
};

// f(engine) under a short shared hold of a native spec: its result, or -1
// on a hold conflict.
template <class F>
int under_hold(PyObject* spec, F&& f) noexcept {
  SpecObject* s = as_spec(spec);
  SharedHold hold(s->hold, HoldPolicy::Internal);
  if (!hold) return -1;
  return f(static_cast<const SpecEngine&>(s->engine));
}

// The rule of an element spec (any object). 0 with `out` set, or -1.
int elem_rule(PyObject* spec, bool allow_containers, ElemRule& out) noexcept;

// Whether every element of `container` (any iterable) matches the rule of
// `spec`: 1 / 0 (0 at once when there is no rule), or -1.
int elements_all_match(PyObject* spec, PyObject* container, bool allow_containers) noexcept;
// The same with a rule already derived (not NoRule).
int elements_all_match(const ElemRule& rule, PyObject* container) noexcept;

// An exact dict with exactly the keys of `pairs` ((key text, class) items,
// read by item access), each holding a value of exactly the paired class:
// 1 / 0, or -1. `value` must be an exact dict.
int const_dict_matches(PyObject* pairs, PyObject* value) noexcept;

// The SchemaDict rule of an exact native Dict spec over an all-constant
// native schema whose every field has a rule: 0 with `out` set (left NoRule
// when there is none), or -1. Defined in schema/schema_dict_rule.cpp.
int schema_dict_rule(PyObject* spec, ElemRule& out) noexcept;

}  // namespace vn::typing::value_spec::containers
