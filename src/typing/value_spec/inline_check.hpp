// The value checks of a constrained primitive spec (bounds, pattern, enum
// values) as a record that runs them inline, for values of exactly the
// spec's primitive value type, without any Python code: the element rules,
// the funnel's checked tier and the schema's roads answer with it before
// they would call the spec. A failed or undecidable check is a plain "no";
// the caller then takes the full pipeline, which raises the canonical error.
// Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <cstdint>
#include <memory>

#include "../../ref.hpp"
#include "base.hpp"

namespace vn::typing::value_spec {

struct InlineCheck {
  enum class Kind : uint8_t { None, Bounds, Pattern, Values };

  Kind kind = Kind::None;
  Ref first;   // the minimum (Bounds), the compiled pattern (Pattern), the candidate list (Values)
  Ref second;  // the maximum (Bounds)
  std::shared_ptr<const NativeRegex> matcher;  // Pattern: the native matcher, when the pattern has one

  // For a value of exactly the spec's value type: 1 when the checks pass,
  // 0 when they fail or cannot be told without running Python code, -1.
  int passes(PyObject* value) const noexcept;
};

// The inline checks of an engine (read under the caller's hold) whose value
// checks need no Python code: a Str with a pattern of the interpreter's own
// compiled class (matched natively when it has a native matcher), an Int or
// Float whose bounds are exact ints or floats, an Enum. 1 with `out`
// filled, 0 when the engine has none or they could run code, -1. The engine
// must also be unfrozen, untransformed and have a primitive value type.
int inline_check_of(const SpecEngine& e, InlineCheck& out) noexcept;

// Whether `spec` turns an exact int or bool into its float, as its apply's
// coercion does, and then runs only checks of its own that need no Python
// code: an exact native Float spec (no Python subclass) that is neither
// strict, frozen nor transformed, with inline bounds. 1 with `bounds` set,
// 0, or -1.
int float_widening_of(PyObject* spec, InlineCheck& bounds) noexcept;

// float(value) for an exact int or bool that `bounds` (a Float spec's, from
// float_widening_of) pass: 1 with `out` set. 0, `out` empty and no error
// set, when the value is of another class, too large for a float or out of
// bounds: the spec's own apply then gives its answer. -1.
int widen_int(PyObject* value, const InlineCheck& bounds, Ref& out) noexcept;

// Whether `spec` is exactly one of the module's own classes (no Python
// subclass that could override a method the pipeline calls by name).
bool is_exact_native_spec(PyObject* spec) noexcept;

}  // namespace vn::typing::value_spec
