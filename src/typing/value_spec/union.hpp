// Native builder and search of the Union spec. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <optional>

#include "base.hpp"

namespace vn::typing::value_spec {

// `candidates`: a list or tuple of at least two annotations or specs. The
// value type, the noneability and the candidate type map are derived from
// the converted candidates here, once. The common transform is dropped.
std::optional<SpecEngine> union_base(PyObject* candidates, SpecCommon common) noexcept;

// Union.with_type_args: a Union of the items, a single item's spec made
// noneable when the others were None.
PyObject* union_with_type_args(PyObject* type_args) noexcept;

// The first candidate `dest_spec` is compatible with: same class first,
// then nested Unions and any other candidate (new reference; None when
// there is none). The caller holds the union.
PyObject* union_get_candidate(const kind::Union& u, PyObject* dest_spec) noexcept;

}  // namespace vn::typing::value_spec
