// Element rules of the container fast paths: from one element value spec, a
// cheap per-element test by class identity that tells whether the element
// spec would return the element unchanged. Nothing here changes a value or a
// spec. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <cstdint>

#include "../../ref.hpp"

namespace vn::typing::value_spec::containers {

struct ElemRule {
  enum class Kind : uint8_t { ExactType, ObjectCandidate, AnyFast, NestedConstDict, NoRule };

  Kind kind = Kind::NoRule;
  Ref payload;  // the class (ExactType, ObjectCandidate) or the pairs tuple (NestedConstDict)
  bool allow_containers = false;  // AnyFast

  // Whether one element satisfies the rule: 1 / 0, or -1 with the error set.
  // Never called on NoRule.
  int matches(PyObject* value) const noexcept;
  // Whether `matches` may run Python code (a partiality read, a dict lookup
  // that compares keys); the other rules only compare classes.
  bool may_run_code() const noexcept {
    return kind == Kind::ObjectCandidate || kind == Kind::NestedConstDict;
  }
};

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

}  // namespace vn::typing::value_spec::containers
