// KeyPathSet algebra (update, union, difference, intersection, `+`) and text forms.
#include "../entry.hpp"
#include "../errors.hpp"
#include "keypath_set_entries.hpp"

namespace vn::topology::keypath_set_entries {

namespace {

// Holds the two-set operations of KeyPathSet and its text forms. Most named operations check
// `other` in with_other, then either change the receiver's live trie and return None, or reduce a
// deep copy and wrap it in a new set. The receiver's hold comes from the method table for methods
// and from the body for slots, while the other set is held by the helper that reads it.
PyObject* none_if(bool ok) { return ok ? Py_NewRef(Py_None) : nullptr; }

// A deep copy of `root` reduced by `core` against the other set's root.
template <class Core>
PyObject* reduced_copy(PyObject* root, KeyPathSet* other, Core core) {
  SharedHold h(other->hold, HoldPolicy::Internal);
  if (!h) return nullptr;
  Ref copy = Ref::steal(KeyPathSet::deep_copy(root));
  // A failing core discards the copy, so the receiver is never left half reduced.
  if (!copy || !core(copy.get(), other->trie.get())) return nullptr;
  return KeyPathSet::make(std::move(copy));
}

// remove_same returns 1 for an emptied node and 0 for one with entries left; both are success, and
// only -1 is failure.
bool diff_core(PyObject* node, PyObject* other) { return KeyPathSet::remove_same(node, other) >= 0; }
bool inter_core(PyObject* node, PyObject* other) { return KeyPathSet::remove_diff(node, other); }

// Writes straight into the receiver's root. `other` may be the receiver itself: the core then
// reads a snapshot, so a difference empties the set and an intersection keeps it whole.
template <class Core>
bool in_place(PyObject* root, KeyPathSet* other, Core core) {
  SharedHold h(other->hold, HoldPolicy::Internal);
  return h && core(root, other->trie.get());
}

// The receiver's root and the `other` set, checked.
template <class Op>
PyObject* with_other(PyObject* self, OtherArgs& a, Op op) {
  KeyPathSet* other = nullptr;
  // The type must match exactly; a list of paths is refused with an error, not converted.
  if (!set_arg(a.other, &other)) return nullptr;
  return op(as_set(self)->trie.get(), other);
}

constexpr Arg<OtherArgs> kOtherArgs[] = {{{"other", true}, &OtherArgs::other}};
constexpr Arg<OtherArgs> kUnionArgs[] = {{{"other", true}, &OtherArgs::other},
                                         {{"copy", false, "False"}, &OtherArgs::copy}};

}  // namespace

// constinit makes these ready before any run-time initialisation, and the header's extern
// declarations let the method table in another unit refer to them.
constinit const Entry<OtherArgs> kUpdate{"KeyPathSet.update", kOtherArgs, 1};
constinit const Entry<OtherArgs> kDifference{"KeyPathSet.difference", kOtherArgs, 1};
constinit const Entry<OtherArgs> kDifferenceUpdate{"KeyPathSet.difference_update", kOtherArgs, 1};
constinit const Entry<OtherArgs> kIntersection{"KeyPathSet.intersection", kOtherArgs, 1};
constinit const Entry<OtherArgs> kIntersectionUpdate{"KeyPathSet.intersection_update", kOtherArgs, 1};
constinit const Entry<OtherArgs> kUnion{"KeyPathSet.union", kUnionArgs, 2};
constinit const Entry<NoArgs> kFormat{"KeyPathSet.format", true, true};

PyObject* update(PyObject* self, OtherArgs& a) {
  return with_other(self, a, [](PyObject* root, KeyPathSet* o) { return none_if(KeyPathSet::update(root, o)); });
}

// Works member by member, not by subtree: a and a.b without a leaves a.b, since only the "$" of
// node a is dropped.
PyObject* difference(PyObject* self, OtherArgs& a) {
  return with_other(self, a, [](PyObject* root, KeyPathSet* o) { return reduced_copy(root, o, diff_core); });
}

PyObject* difference_update(PyObject* self, OtherArgs& a) {
  return with_other(self, a,
                    [](PyObject* root, KeyPathSet* o) { return none_if(in_place(root, o, diff_core)); });
}

// An ancestor in one set does not cover a descendant in the other: a and a.b against a.b and c
// gives only a.b.
PyObject* intersection(PyObject* self, OtherArgs& a) {
  return with_other(self, a, [](PyObject* root, KeyPathSet* o) { return reduced_copy(root, o, inter_core); });
}

PyObject* intersection_update(PyObject* self, OtherArgs& a) {
  return with_other(self, a,
                    [](PyObject* root, KeyPathSet* o) { return none_if(in_place(root, o, inter_core)); });
}

PyObject* union_(PyObject* self, OtherArgs& a) {
  KeyPathSet* other = nullptr;
  bool make_copy = false;
  // Both arguments are checked before anything is written.
  if (!set_arg(a.other, &other) || !opt_bool_arg("copy", a.copy, &make_copy)) return nullptr;
  PyObject* root = as_set(self)->trie.get();
  if (make_copy) return set_or_null(KeyPathSet::merged(root, other));
  // The in-place form returns the receiver itself, unlike `update`, which returns None.
  return KeyPathSet::update(root, other) ? Py_NewRef(self) : nullptr;
}

// Text.

PyObject* format(PyObject* self, NoArgs&, ParsedExtras& extras) {
  // A `label` keyword ends in TypeError, because the formatter sets that one itself.
  return KeyPathSet::format(as_set(self)->trie.get(), extras.kwargs.get());
}

PyObject* str(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  Ref kwargs = Ref::steal(Py_BuildValue("{s:O,s:O}", "compact", Py_False, "verbose", Py_True));
  return kwargs ? KeyPathSet::format(as_set(self)->trie.get(), kwargs.get()) : nullptr;
}

PyObject* repr(PyObject* self) {
  SharedHold h(as_set(self)->hold, HoldPolicy::Receiver);
  if (!h) return nullptr;
  return KeyPathSet::format(as_set(self)->trie.get(), nullptr);
}

PyObject* plus(PyObject* left, PyObject* right) {
  // Path plus set is not handled here but by KeyPath's own `+`.
  if (!KeyPathSet::check(left) || !KeyPathSet::check(right)) Py_RETURN_NOTIMPLEMENTED;
  TryShared h(as_set(left)->hold);
  if (!h) Py_RETURN_NOTIMPLEMENTED;
  return set_or_null(KeyPathSet::merged(as_set(left)->trie.get(), as_set(right)));
}

}  // namespace vn::topology::keypath_set_entries
