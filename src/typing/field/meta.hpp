// The field classification: a per-field, immutable snapshot of the facts the
// hot paths need about one field (which values the funnel may accept without
// running Field.apply, whether the field validates, has a usable default, is
// frozen or symbolic). Built from the field and its value spec through the
// spec probes; cached by each native Field (MetaCache) and shared by
// reference count, so a holder keeps the facts of the moment it asked.
//
// Conventions: the interpreter lock is held; PyObject* parameters are
// borrowed; a null FieldMetaPtr comes with the error set.
#pragma once
#include <Python.h>

#include <memory>
#include <utility>
#include <vector>

#include "../../ref.hpp"
#include "../value_spec/base.hpp"
#include "../field.hpp"

namespace vn::typing::field {

struct FieldMeta {
  // Values whose exact class is one of these are accepted as they are.
  std::vector<Ref> exact;
  // (class, spec): a value of exactly that class is accepted after
  // spec._validate(path, value); at most one pair per class.
  std::vector<std::pair<Ref, Ref>> checked;
  // Classes of the Object candidates (exact class match, partial rule).
  std::vector<Ref> subclass;
  Ref key;         // the key's constant text, or None
  Ref value_spec;  // the field's value spec
  bool validation = false;       // enable_validation was truthy
  bool accept_any = false;       // exactly when validation is false
  bool widen_to_float = false;   // an exact int becomes a float
  bool wrap = false;             // some candidate is a List/Tuple/Dict the wrap tier may serve
  bool custom_apply = false;     // a validator, or a candidate no tier can serve
  bool default_missing = false;  // the default (no factory) holds the missing value somewhere
  bool has_default = false;
  bool frozen = false;
  bool scalar_elements = false;  // own List/Tuple/Dict spec with proven scalar elements
  value_spec::TriState symbolic = value_spec::TriState::Unset;
};

using FieldMetaPtr = std::shared_ptr<const FieldMeta>;

// A fresh classification. `const_text` is stored as `key` unchanged; `field`
// and `value_spec` may be any objects (read by name and through the probes).
FieldMetaPtr build_field_meta(PyObject* const_text, PyObject* field, PyObject* value_spec) noexcept;

// The cached classification of a native Field, built on first use (no lock
// and no hold kept while it is built; the last store wins). `field` must be
// a native Field (is_field): callers with other field objects build a fresh
// record with build_field_meta from `key.const_text` and `value`.
FieldMetaPtr field_meta(PyObject* field) noexcept;

// The specs to classify: the items of `candidates` of a Union spec (a
// subclass counts), else `value_spec` alone. 0, or -1 with the error set.
int candidate_specs(PyObject* value_spec, std::vector<Ref>& out) noexcept;

}  // namespace vn::typing::field
