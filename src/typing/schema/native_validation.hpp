// Native validation of a symbolic object's constructor arguments against
// its class schema. No Python entry: the symbolic object calls these.
#pragma once
#include <Python.h>

#include "../../ref.hpp"

namespace vn::typing::schema {

struct NativeValidationArgs {
  bool allow_partial = false;
  PyObject* child_transform = nullptr;  // borrowed; null = none
  PyObject* root_path = nullptr;        // borrowed; null = none
  bool symbolic_default = false;        // a field's `symbolic` when it is None
  bool bypass = false;                  // values validated before (all-constant road only)
  bool omit_paths = false;
  bool wrap_child_path = true;
};

// A fresh dict of validated field values from `kwargs` (never modified):
// 0 with `out` and `all_proven_scalar` set, or -1. The caller holds the
// schema shared.
int validate_fields_native(PyObject* schema, PyObject* kwargs, const NativeValidationArgs& args, Ref& out,
                           bool& all_proven_scalar) noexcept;

// The required constant keys `kwargs` lacks, as a new list of str, or nullptr.
PyObject* missing_required_keys(PyObject* schema, PyObject* kwargs, bool symbolic_default) noexcept;

}  // namespace vn::typing::schema
