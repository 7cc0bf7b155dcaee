// Internal steps of the apply pipeline shared by its units.
#pragma once
#include <Python.h>

#include "../base.hpp"

namespace vn::typing::value_spec {

// Outcome of a fast path: the value is the result, the full pipeline goes
// on, or the error (set) is the result.
enum class FastResult : int8_t { Error = -1, Decline = 0, Accept = 1 };

// The fast path of the engine's kind (the one dispatch on the kind).
FastResult fast_path(const SpecEngine& e, PyObject* spec_object, PyObject* value,
                     const ApplyOptions& opts) noexcept;

}  // namespace vn::typing::value_spec
