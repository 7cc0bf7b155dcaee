// The SpecBase class: the native base of every value spec. Its members are
// spread over the units that implement them and gathered here.
#pragma once
#include <Python.h>

#include <span>

namespace vn::typing::value_spec {

// Method rows (without the terminating row) of each unit.
std::span<const PyMethodDef> pipeline_methods() noexcept;   // spec_base.cpp
// Property rows (without the terminating row).
std::span<const PyGetSetDef> spec_base_properties() noexcept;  // properties.cpp

}  // namespace vn::typing::value_spec
