// The Python-facing entries of the KeyPathSet class that live outside
// keypath_set.cpp, and the small helpers both units use.
#pragma once
#include <Python.h>

#include "../entry.hpp"
#include "../errors.hpp"
#include "keypath_set.hpp"

namespace vn::topology::keypath_set_entries {

inline KeyPathSet* as_set(PyObject* o) { return KeyPathSet::cast(o); }

// The `other` argument of the algebra.
inline bool set_arg(PyObject* value, KeyPathSet** out) {
  if (KeyPathSet::check(value)) {
    *out = as_set(value);
    return true;
  }
  raise_arg_cast_error("other", value, "KeyPathSet");
  return false;
}

// A shared hold taken only if free, for the slots that answer NotImplemented
// instead of raising.
class TryShared : public Hold {
 public:
  explicit TryShared(HoldCounter& c) noexcept : Hold(c, HoldMode::Shared, HoldPolicy::Silent) {}
};

inline HoldCounter& set_hold(PyObject* o) noexcept { return as_set(o)->hold; }

// The receiver's hold of most entries, and of the algebra that reports a
// conflict on the receiver as an internal error.
using ReadsSet = HoldOn<HoldMode::Shared, HoldPolicy::Receiver, set_hold>;
using ReadsSetInternally = HoldOn<HoldMode::Shared, HoldPolicy::Internal, set_hold>;
using WritesSet = HoldOn<HoldMode::Exclusive, HoldPolicy::Receiver, set_hold>;

// keypath_set_ops.cpp: the algebra's entries, bound to one argument struct.
struct OtherArgs {
  PyObject* other;
  PyObject* copy;
};
extern const Entry<OtherArgs> kUpdate, kDifference, kDifferenceUpdate, kIntersection,
    kIntersectionUpdate, kUnion;
extern const Entry<NoArgs> kFormat;
PyObject* update(PyObject* self, OtherArgs& a);
PyObject* union_(PyObject* self, OtherArgs& a);
PyObject* difference(PyObject* self, OtherArgs& a);
PyObject* difference_update(PyObject* self, OtherArgs& a);
PyObject* intersection(PyObject* self, OtherArgs& a);
PyObject* intersection_update(PyObject* self, OtherArgs& a);
PyObject* format(PyObject* self, NoArgs&, ParsedExtras& extras);
PyObject* str(PyObject* self);
PyObject* repr(PyObject* self);
PyObject* plus(PyObject* left, PyObject* right);  // the `+` slot
// A new set owning `root` (stolen), or nullptr when `root` is.
inline PyObject* set_or_null(PyObject* root) { return root ? KeyPathSet::make(Ref::steal(root)) : nullptr; }

}  // namespace vn::topology::keypath_set_entries
