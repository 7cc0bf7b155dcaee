// The schema's one link to the per-field classification and the funnel:
// the facts the drivers read of a field, the context of one apply, and the
// funnel's tiers as the drivers call them.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>

#include "../../ref.hpp"

namespace vn::typing::schema {

// What every driver call of one apply shares.
struct FieldApplyContext {
  PyObject* root_path = nullptr;  // borrowed; null = no path
  bool allow_partial = false;
  bool omit_paths = false;       // nested checks get None instead of the child path
  bool wrap_child_path = true;   // a natively built wrap node gets the child path
};

// The facts of one field's classification that the drivers read.
struct FieldFacts {
  Ref key;         // the constant key text, or None
  Ref value_spec;
  bool validation = false;
  int8_t symbolic = -1;  // -1 unset, 0 False, 1 True
  bool has_default = false;
  bool default_missing = false;
  bool scalar_elements = false;

  bool symbolic_or(bool fallback) const noexcept { return symbolic < 0 ? fallback : symbolic == 1; }
  // The default can stand in for an absent value.
  bool usable_default(bool symbolic_default) const noexcept {
    return has_default && (!default_missing || symbolic_or(symbolic_default));
  }
};
using FactsPtr = std::shared_ptr<const FieldFacts>;

// The classification of a field (a native Field's cached one, or a fresh
// one for another object): null with the error set.
FactsPtr field_facts(PyObject* field) noexcept;

// The funnel's outcome.
enum class AcceptKind { Verbatim, Produced, Wrap, Deferred };
struct Accepted {
  AcceptKind kind = AcceptKind::Deferred;
  Ref value;  // Produced / Wrap
};

// The pure fast-accept tier: 0 with `out` set, or -1.
int funnel_leaf(PyObject* value, const FieldFacts& facts, Accepted& out) noexcept;
// Every tier: 0 with `out` set, or -1 with the failing tier's error.
int funnel_accept(PyObject* value, const FieldFacts& facts, PyObject* key, const FieldApplyContext& ctx,
                  Accepted& out) noexcept;

// The classification of a field as a plain dict (the introspection form):
// key, accept_any, exact, checked, widen_to_float, subclass, wrap,
// custom_apply, symbolic, has_default.
PyObject* classification_dict(PyObject* field) noexcept;

// None, or an exact int, float, str, bool or bytes.
bool is_scalar_value(PyObject* value) noexcept;

}  // namespace vn::typing::schema
