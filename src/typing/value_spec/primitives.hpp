// Native builders of the leaf value specs Bool, Str, Int, Float, Enum and
// Any: each turns bound arguments (nullptr for an absent optional argument)
// into a SpecEngine, or nullopt with the error set. The Python classes, the
// subscriptions and the JSON rebuild call them. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <optional>

#include "base.hpp"

namespace vn::typing::value_spec {

std::optional<SpecEngine> bool_new(SpecCommon common) noexcept;

// The pattern of a `regex` argument: empty for an absent or false value,
// else what re.compile returns for it; false with the error set.
bool compile_regex(PyObject* regex, Ref& out) noexcept;
std::optional<SpecEngine> str_new(PyObject* regex, SpecCommon common) noexcept;

// The bound arguments of Int and Float.
struct NumberBounds {
  PyObject* min_value = nullptr;
  PyObject* max_value = nullptr;
  PyObject* gt = nullptr;
  PyObject* ge = nullptr;
  PyObject* lt = nullptr;
  PyObject* le = nullptr;
};
// Folds the aliases into the inclusive pair; false with the ValueError set.
bool normalize_bound_aliases(const char* label, bool is_int, const NumberBounds& b, Ref& min_out,
                             Ref& max_out) noexcept;
// Checks the pair and builds the engine.
std::optional<SpecEngine> number_base(bool is_float, Ref min_value, Ref max_value, SpecCommon common) noexcept;
std::optional<SpecEngine> number_new(bool is_float, const NumberBounds& b, SpecCommon common) noexcept;
// The TypeError of a subscription with other than two items; returns nullptr.
PyObject* number_type_args_error(const char* label, PyObject* type_args) noexcept;

// `values` is kept as it is (the caller's list); is_noneable and the value
// type are derived from it, the common transform and noneability ignored.
std::optional<SpecEngine> enum_new(PyObject* values, SpecCommon common) noexcept;

std::optional<SpecEngine> any_new(PyObject* annotation, SpecCommon common) noexcept;

}  // namespace vn::typing::value_spec
