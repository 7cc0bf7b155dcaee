// The funnel: the tiered test that accepts one field value natively whenever
// the field's classification proves that Field.apply would return it
// unchanged, or a value the funnel can build itself. A value no tier claims
// is Deferred and the caller runs Field.apply, so the funnel is only ever a
// shortcut, never a different answer.
//
// Conventions: the interpreter lock is held; PyObject* parameters are
// borrowed; int results are 0 for success or -1 with the error set (a tier's
// own check failed or a Python call it made raised; never turned into
// Deferred).
#pragma once
#include <Python.h>

#include <cstdint>

#include "../../ref.hpp"
#include "../field/meta.hpp"

namespace vn::typing::funnel {

struct Accept {
  enum class Tag : uint8_t { Verbatim, Produced, Wrap, Deferred };
  Tag tag = Tag::Deferred;
  // Produced: the new value (an int widened to float); Wrap: the value the
  // container or dict fast path answered. Empty otherwise.
  Ref value;
};

// "verbatim", "produced", "wrap" or "deferred".
const char* accept_tag_text(Accept::Tag tag) noexcept;

// What one fill shares across its values. Borrowed pointers: they live for the call.
struct FunnelContext {
  PyObject* root_path = nullptr;  // key path of the container being filled; nullptr / None: none
  bool allow_partial = false;
  bool omit_paths = false;        // checks get None as their path
  bool path_is_child = false;     // root_path already is the value's own path (the key is not appended)
  bool wrap_child_path = true;    // for callers that build a wrap node: it gets the child path
                                  // (else the empty path); the funnel itself does not read it
  bool inplace = true;            // the apply may hand back containers it was given
};

// The path a check of `key`'s value runs under: None when omit_paths is set,
// the root path itself (None for none) when path_is_child is set, else
// child_key_path(key, root_path). New reference, or nullptr with the error.
PyObject* check_path(PyObject* key, const FunnelContext& ctx) noexcept;

// The pure tier: Verbatim (accept_any, or an exact class of `exact`),
// Produced(float(value)) for an exact int when widen_to_float, else Deferred.
// Fails only on the float conversion.
int funnel_leaf(PyObject* value, const field::FieldMeta& meta, Accept& out) noexcept;

// Every tier in order: leaf, checked pairs, Object classes, wrap (the native
// container / dict fast path on a native List, Tuple or Dict value spec).
int funnel_accept(PyObject* value, const field::FieldMeta& meta, PyObject* key,
                  const FunnelContext& ctx, Accept& out) noexcept;

}  // namespace vn::typing::funnel
