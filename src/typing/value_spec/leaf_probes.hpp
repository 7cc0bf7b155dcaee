// Spec probes: cheap questions about one value spec, or one transform,
// answered without applying anything. Native specs are read directly under
// a short shared hold (a conflicting exclusive hold is the internal error);
// other objects through their attributes. Conventions as in
// base.hpp.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::value_spec {

// The class whose exact instances the spec accepts unchanged: `out` set, or
// left empty when there is none. 0, or -1 with the error set.
int spec_exact_leaf_type(PyObject* spec, Ref& out) noexcept;

// The exact-class rule of a native leaf spec, read under one hold: 1 with
// `type` (borrowed from the spec: valid while no Python code runs) and
// `none_ok` (None matches too) set; 0 for any other spec, Any included,
// whose rule the general derivation gives; -1 with the error set.
int native_exact_type_rule(PyObject* spec, PyObject*& type, bool& none_ok) noexcept;

// Whether the transform carries the attribute `_vorn_scalar_identity`
// (its presence only): 1 / 0, or -1 with the error set.
int is_scalar_identity_transform(PyObject* transform) noexcept;

// The Object tier: `out` is the value when its exact class is `cls` and it
// is not partial (or partial values are allowed); empty when declined.
// 0, or -1 with the error set.
int object_accept(PyObject* cls, PyObject* value, bool allow_partial, Ref& out) noexcept;

}  // namespace vn::typing::value_spec
