// The definition-time mutators of SpecBase: set_default, set_default_factory,
// set_transform, set_strict, noneable, freeze, _materialize_strict and
// materialize_default. Each changes the receiver's engine only under an
// exclusive hold; Python code they run (apply, factories) runs before that,
// under a shared hold.
#pragma once
#include <Python.h>

#include <span>

namespace vn::typing::value_spec {

// The method rows of the mutators (without the terminating row).
std::span<const PyMethodDef> mutator_methods() noexcept;

}  // namespace vn::typing::value_spec
