// Native builders of the Object and Type specs. `t` is borrowed; nullopt
// with the error set. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <optional>

#include "base.hpp"

namespace vn::typing::value_spec {

std::optional<SpecEngine> object_new(PyObject* t, SpecCommon common) noexcept;
// `common` never carries a transform for a Type spec.
std::optional<SpecEngine> type_new(PyObject* t, SpecCommon common) noexcept;

}  // namespace vn::typing::value_spec
