// Formalization: what a value becomes when it enters a symbolic container.
// The field its key belongs to validates and transforms it, the host's wrap
// function makes plain containers symbolic, and adoption gives it its key
// path and parent. Containers describe themselves once per fill through a
// FormalizeContext.
#pragma once
#include <Python.h>

#include <cstdint>

#include "../ref.hpp"

namespace vn::symbolic {

struct FormalizeContext {
  Ref assign;                    // the container's assign policy (a str), or empty
  PyObject* owner = nullptr;     // the container itself (borrowed: it outlives the fill)
  Ref parent_for_children;       // what adopted children get as parent; empty for None
  bool enable_topo = true;       // the container keeps a symbolic tree
  Ref path;                      // the container's key path; empty while unset
  bool allow_partial = false;    // the effective partial flag (flag scope, else the container's)
  bool node_allow_partial = false;  // the container's own flag, for the symbolic transform
  bool wrap = true;              // the fallback wrap decision
  bool auto_wrap = true;         // the container's spec lets values be wrapped
  bool fill_default = true;      // a missing value at a key with a field takes its default
  int8_t const_key_wrap = -1;    // the wrap decision for constant keys: -1 none, 0 / 1
};

// The member value to store for `value` under `key`: validated by `field`
// (null: no field), wrapped and adopted. A new reference, or nullptr with
// the error set. `seen` (may be null) is the adoption pass's set.
PyObject* formalize_field(PyObject* key, PyObject* field, PyObject* value, const FormalizeContext& ctx,
                          PyObject* seen) noexcept;

namespace sym_dict {

// Fills `out` from the dict's state, its auto-wrap taken from its bound
// spec; `assign` replaced by `assign_override` when given. 0, or -1.
int formalize_context(PyObject* d, FormalizeContext& out, PyObject* assign_override = nullptr) noexcept;
// formalize_field on the dict's behalf (`assign_override` may be null).
PyObject* formalized_value(PyObject* d, PyObject* key, PyObject* field, PyObject* value, PyObject* seen,
                           PyObject* assign_override = nullptr) noexcept;
// The effective partial flag: the flag scope when forced, else the dict's. 1 / 0, or -1.
int accepts_partial(PyObject* d) noexcept;
// The spec's `auto_wrap` when it is a bool; true without a spec or when
// the read fails. -1 only for an error that may not be swallowed.
int own_auto_wrap(PyObject* spec) noexcept;
// The host's `message_on_path(message, path)`, which must give a str.
PyObject* error_message(PyObject* d, PyObject* message) noexcept;
// Raises `exc_type` whose argument is the path-prefixed `message`. nullptr.
PyObject* raise_on_path(PyObject* d, PyObject* exc_type, PyObject* message) noexcept;
// A ready node of class `cls` holding `items` (already validated): node
// state reset, children adopted, then `parent` (may be null) set.
PyObject* build_wrap_node(PyObject* cls, PyObject* items, PyObject* value_spec, bool allow_partial,
                          PyObject* path, PyObject* parent) noexcept;

}  // namespace sym_dict

}  // namespace vn::symbolic
