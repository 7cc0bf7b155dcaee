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

// For its lifetime on the calling thread, every apply skips the spec's user
// transform: the checks of a value that an apply has made already (a
// container's stored values) look at that value itself, not at what the
// transform would make of it again. Scopes nest.
class UserTransformsOff {
 public:
  UserTransformsOff() noexcept;
  ~UserTransformsOff();
  UserTransformsOff(const UserTransformsOff&) = delete;
  UserTransformsOff& operator=(const UserTransformsOff&) = delete;
  static bool active() noexcept;
};

}  // namespace vn::typing::value_spec
