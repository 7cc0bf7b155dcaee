// Native builders of the container specs List, Tuple and Dict: each turns
// bound arguments into a SpecEngine, or nullopt with the error set. The
// Python classes, their subscriptions and the JSON rebuild call them.
// Conventions as in base.hpp.
#pragma once
#include <Python.h>

#include <cstdint>
#include <optional>

#include "base.hpp"

namespace vn::typing::value_spec {

// The five size arguments of List and Tuple after conversion; nullopt = absent.
struct SizeArgs {
  std::optional<int64_t> min_size;
  std::optional<int64_t> max_size;
  std::optional<int64_t> size;
  std::optional<int64_t> min_length;
  std::optional<int64_t> max_length;
};

// Folds `min_length` / `max_length` into the pair (min, max); false with the
// ValueError naming `label` ("List" or "Tuple") when both spellings are given.
bool normalize_size_aliases(const char* label, const SizeArgs& in, std::optional<int64_t>& min,
                            std::optional<int64_t>& max) noexcept;

// The host's field_cls(key_spec, value_spec, description): whatever it returns.
PyObject* make_field(PyObject* key_spec, PyObject* value_spec, PyObject* description) noexcept;
// TupleKey(index), TupleKey(None) for nullopt.
PyObject* make_tuple_key(std::optional<int64_t> index) noexcept;
// The integer in decimal, or "None" (a new str).
PyObject* opt_i(std::optional<int64_t> v) noexcept;

// `element_value` (an annotation or a spec) is converted by the host.
std::optional<SpecEngine> list_base(PyObject* element_value, const SizeArgs& sizes, TriState symbolic,
                                    bool auto_wrap, SpecCommon common) noexcept;
// A list or tuple of annotations gives a fixed-length tuple; any other
// object is the one element annotation of a variable-length tuple (fixed
// length when its bounds are equal).
std::optional<SpecEngine> tuple_base(PyObject* element_values, const SizeArgs& sizes,
                                     SpecCommon common) noexcept;
// `schema` may be nullptr or None (schema-less), a Schema, a dict or list
// of field descriptions, or an annotation.
std::optional<SpecEngine> dict_base(PyObject* schema, TriState symbolic, bool auto_wrap,
                                    SpecCommon common) noexcept;

}  // namespace vn::typing::value_spec
