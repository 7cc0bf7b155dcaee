// Formalization: what a value becomes when it enters a symbolic container.
// The field its key belongs to validates and transforms it, the host's wrap
// function makes plain containers symbolic, and adoption gives it its key
// path and parent. Containers describe themselves once per fill through a
// FormalizeContext.
#pragma once
#include <Python.h>

#include <cstdint>

#include "../ref.hpp"
#include "adopt.hpp"

namespace vn::symbolic {

struct FormalizeContext {
  Ref assign;                    // the container's assign policy (a str), or empty
  PyObject* owner = nullptr;     // the container itself (borrowed: it outlives the fill)
  Ref parent_for_children;       // what adopted children get as parent; empty for None
  bool enable_topo = true;       // the container keeps a symbolic tree
  Ref path;                      // the container's key path; empty while unset
  bool allow_partial = false;    // the effective partial flag (flag scope, else the container's)
  bool node_allow_partial = false;  // the container's own flag, for the symbolic transform
  PyObject* bound_spec = nullptr;  // the container's bound spec as the context was read (identity only)
  bool wrap = true;              // the fallback wrap decision
  bool auto_wrap = true;         // the container's spec lets values be wrapped
  bool fill_default = true;      // a missing value at a key with a field takes its default
  int8_t const_key_wrap = -1;    // the wrap decision for constant keys: -1 none, 0 / 1
  adopt::Place place;            // what the write replaces at the key (default: nothing)
  bool* quiet = nullptr;         // when given, set when the field's cached classification settles a primitive
  // Set on a context that holds only what the primitive road reads: fills
  // `out` with the whole context, for a primitive the field turned into
  // something to adopt. 0, or -1.
  int (*complete)(const FormalizeContext& side, FormalizeContext& out) noexcept = nullptr;
};

// The member value to store for `value` under `key`: validated by `field`
// (null: no field), wrapped and adopted. A value that the owner's apply is
// writing back as `field` made it (the thread's mark of write_back.hpp) does
// not meet that field's user code again: this write stores it as made, or
// completes it with user code off where the flag, transform or value it
// would hand that field differ. Whatever the field makes of a primitive that
// is not a primitive itself is wrapped and adopted as on the general road. A
// new reference, or nullptr with the error set.
// `seen` (may be null) is the adoption pass's set.
PyObject* formalize_field(PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                          PyObject* seen) noexcept;

// The host's symbolic transform for the partial flag `allow_partial` (its
// `symbolic_transform_fn`): a new reference, None when the host makes none,
// or nullptr with the error set.
PyObject* symbolic_transform(bool allow_partial) noexcept;

}  // namespace vn::symbolic
