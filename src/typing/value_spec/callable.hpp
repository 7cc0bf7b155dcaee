// Native builders of the Callable and Functor specs. Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <optional>

#include "base.hpp"

namespace vn::typing::value_spec {

// `args`, `kw`, `returns` and `callable_type` may be nullptr (absent). Every
// annotation is converted by the host; a functor's value type is the host's
// functor class, else `callable_type`.
std::optional<SpecEngine> callable_base(PyObject* args, PyObject* kw, PyObject* returns,
                                        PyObject* callable_type, bool is_functor, SpecCommon common) noexcept;

// A new spec of exactly Functor or Callable with the default options.
PyObject* make_callable_spec(PyObject* args, PyObject* returns, bool is_functor) noexcept;

// The (argument annotations, return annotation) of `cls[type_args]`; false
// with the arity TypeError naming cls.__name__.
bool parse_callable_type_args(PyObject* cls, PyObject* type_args, Ref& args, Ref& returns) noexcept;

}  // namespace vn::typing::value_spec
